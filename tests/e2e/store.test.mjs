// The store page in a real browser: Debian's Chromium driven by
// playwright-core against `panelauth serve --sandbox`. Each step leaves a
// screenshot in artifacts/.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServe, control } from './serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.VARDO_ARTIFACTS || path.resolve(here, '../../artifacts');
const bin = process.env.PANELAUTH_BIN;
const WAF = '100000101'; // waf_nginx in the sandbox catalogue

describe('the store page', () => {
  let server;
  let context;
  let page;
  let profile;
  let shot = 0;
  const failedRequests = [];

  const screenshot = async (name) => {
    shot += 1;
    await page.screenshot({ path: path.join(artifacts, `${String(shot).padStart(2, '0')}-${name}.png`) });
  };

  before(async () => {
    assert.ok(bin, 'PANELAUTH_BIN must name the panelauth binary');
    mkdirSync(artifacts, { recursive: true });
    server = await startServe(bin, path.join(artifacts, 'serve-e2e.log'));
    profile = mkdtempSync(path.join(tmpdir(), 'panelauth-chromium-'));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1280, height: 860 },
      // The flows below read the page's English texts; both languages are checked further down.
      locale: 'en-US',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = context.pages()[0] || await context.newPage();
    page.on('requestfailed', (r) => failedRequests.push(r.url()));
  });

  after(async () => {
    await context?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
    await server?.stop();
  });

  test('the login URL opens the catalogue', async () => {
    await page.goto(server.loginUrl);
    assert.equal(new URL(page.url()).pathname, '/', 'the login link redirects to the page');
    await page.locator('#catalogue .card').first().waitFor();
    assert.ok(await page.locator('#catalogue .card').count() >= 20);
    // Chinese titles of the cloud are shown as they come.
    await page.locator(`.card[data-pid="${WAF}"] h3`, { hasText: 'Nginx防火墙' }).waitFor();
    assert.equal(await page.locator('#sandbox-badge').isVisible(), true);
    await screenshot('catalogue');
  });

  test('searching narrows the catalogue', async () => {
    await page.fill('#search', '防火墙');
    const titles = await page.locator('#catalogue .card h3').allTextContents();
    assert.ok(titles.length >= 2);
    assert.ok(titles.every((t) => t.includes('防火墙')), titles.join(', '));
    await screenshot('search');
    await page.fill('#search', '');
  });

  test('a plugin is bought end to end: price, period, QR code, payment, purchased list', async () => {
    // Every status check is watched, to see that no two are ever in flight at once.
    let inFlight = 0;
    let maxInFlight = 0;
    let checks = 0;
    const isCheck = (r) => r.url().endsWith('/api/op/check_pay_status');
    const onRequest = (r) => { if (isCheck(r)) { checks += 1; maxInFlight = Math.max(maxInFlight, ++inFlight); } };
    const onDone = (r) => { if (isCheck(r)) inFlight -= 1; };
    page.on('request', onRequest);
    page.on('requestfinished', onDone);
    page.on('requestfailed', onDone);

    await page.locator('#credits-top', { hasText: /^\d+$/ }).waitFor();
    const creditsBefore = await page.textContent('#credits-top');
    await page.click(`.card[data-pid="${WAF}"] button`);
    await page.locator('#price-box table tbody tr').first().waitFor();
    const periods = await page.locator('#cycles input[name="cycle"]').evaluateAll((inputs) => inputs.map((i) => i.value));
    assert.deepEqual(periods, ['1', '3', '6', '12']);
    await page.check('#cycles input[value="3"]');
    await screenshot('plugin-price');

    await page.click('#buy');
    await page.locator('#payment').waitFor();
    await page.waitForFunction(() => document.getElementById('pay-qr').naturalWidth > 0);
    assert.match(await page.textContent('#pay-countdown'), /^\d+:\d\d$/);
    assert.match(await page.textContent('#pay-cycle'), /3 months/);
    await screenshot('payment-qr');

    await page.locator('#pay-status.pay-paid').waitFor({ timeout: 30000 });
    assert.equal(maxInFlight, 1, 'status checks never overlap');
    assert.equal(checks, 3, 'the sandbox pays on the third check; no check follows');
    await screenshot('paid');

    await page.click('#pay-done');
    const row = page.locator(`#purchased-table tr[data-pid="${WAF}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), /Nginx防火墙.*active/);
    await screenshot('purchased');
    // The rest of the page follows the purchase: the card is marked, the credits move.
    await page.waitForFunction((before) => {
      const now = document.getElementById('credits-top').textContent;
      return /^\d+$/.test(now) && now !== before;
    }, creditsBefore);
    await page.click('.tab-button[data-tab="store"]');
    await page.locator(`.card[data-pid="${WAF}"] .badge-ok`, { hasText: 'purchased' }).waitFor();
    await screenshot('store-after-purchase');
    page.off('request', onRequest);
    page.off('requestfinished', onDone);
    page.off('requestfailed', onDone);
  });

  test('coupon offers can be hidden until a date, shown again, and hidden for good', async () => {
    await page.click('.tab-button[data-tab="coupons"]');
    await page.locator('#coupon-offers .coupon').first().waitFor();
    await screenshot('coupons');

    const nextYear = new Date().getFullYear() + 1;
    await page.fill('#hide-until-date', `${nextYear}-06-01`);
    await page.click('#hide-until');
    await page.locator('#banner-text', { hasText: '之前将不再给你显示优惠券信息' }).waitFor();
    assert.match(await page.textContent('#banner-text'), new RegExp(`${nextYear}-06-01`));
    await page.locator('#coupon-offers', { hasText: 'Coupon offers are hidden.' }).waitFor();
    await screenshot('coupons-hidden-until');

    await page.click('#coupon-offers button');
    await page.locator('#coupon-offers .coupon').first().waitFor();

    await page.click('#hide-forever');
    await page.locator('#banner-text', { hasText: '忽略成功,以后将不会显示优惠券信息.' }).waitFor();
    await page.locator('#coupon-offers', { hasText: 'Coupon offers are hidden.' }).waitFor();
    await screenshot('coupons-hidden');
  });

  test('failures of the cloud are shown in words, never as a blank panel', async () => {
    // An answer the module cannot use for the suites, then none for a payment code.
    await control(server, 'fault', { mode: 'html', suffix: 'sale_suite/index', times: '1' });
    await page.click('.tab-button[data-tab="suites"]');
    await page.locator('#suites .message.error', { hasText: '连接服务器失败!' }).waitFor();
    await screenshot('suites-error');
    await page.click('.tab-button[data-tab="store"]');
    await page.click('.tab-button[data-tab="suites"]');
    await page.locator('#suites .card').first().waitFor();
    await screenshot('suites');

    await control(server, 'fault', { mode: 'empty', suffix: 'Plugin/create_order', times: '1' });
    await page.click('.tab-button[data-tab="store"]');
    await page.click(`.card[data-pid="${WAF}"] button`);
    await page.locator('#price-box table').waitFor();
    await page.click('#buy');
    await page.locator('#plugin-message.error', { hasText: 'no payment code' }).waitFor();
    await screenshot('order-error');
    await page.click('#plugin-close');
  });

  test('unbinding asks for confirmation, then uses one unbinding', async () => {
    await page.click('.tab-button[data-tab="account"]');
    await page.locator('#unbind-count', { hasText: /^\d+$/ }).waitFor();
    const before = Number(await page.textContent('#unbind-count'));
    await page.click('#unbind');
    assert.equal(await page.locator('#confirm-dialog').isVisible(), true);
    await screenshot('unbind-confirm');
    await page.click('#confirm-no');
    assert.equal(Number(await page.textContent('#unbind-count')), before, 'declining changes nothing');

    await page.click('#unbind');
    await page.click('#confirm-yes');
    await page.locator('#unbind-message.ok').waitFor();
    await page.locator('#unbind-count', { hasText: String(before - 1) }).waitFor();
    await screenshot('account');
  });

  test('the server stops cleanly on SIGTERM', async () => {
    await context.close();
    context = null;
    assert.equal(await server.stop(), 0);
    assert.deepEqual(failedRequests, []);
  });
});
