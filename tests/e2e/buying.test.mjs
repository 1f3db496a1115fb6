// Every way to buy on the store page, end to end against the sandbox cloud
// (which pays an order on its third status check): suites, a held coupon in a
// purchase, a plugin's renewal by voucher and by payment, the edition. Then
// what serve announces at start when the cloud address or the account record
// is missing. Screenshots go to artifacts/ as flow-*.png and notice-*.png.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServe, control, CHROMIUM } from './serve.mjs';
import { noSideScroll, noAxeViolations } from './checks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.VARDO_ARTIFACTS || path.resolve(here, '../../artifacts');
const bin = process.env.PANELAUTH_BIN;
const WAF = '100000101'; // waf_nginx, 29.9 a month, 299 a year; in the first suite
const IIS = '100000102'; // waf_iis: the same prices and offers, in no suite bought before the coupon test
const DDOS = '100000114'; // anti_ddos, 19.9 a month, in no suite bought before the coupon test
const launch = () => chromium.launch(CHROMIUM);

describe('every buyer\'s flow against the sandbox', () => {
  let server;
  let browser;
  let context;
  let page;

  before(async () => {
    assert.ok(bin, 'PANELAUTH_BIN must name the panelauth binary');
    mkdirSync(artifacts, { recursive: true });
    server = await startServe(bin, path.join(artifacts, 'serve-e2e-buying.log'));
    browser = await launch();
    context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US' });
    page = await context.newPage();
    await page.goto(server.loginUrl);
    await page.locator('#catalogue .card').first().waitFor();
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
  });

  const shoot = (name) => page.screenshot({ path: path.join(artifacts, `flow-${name}.png`) });
  const sandboxState = () => control(server, 'state', {});

  async function seesCode() {
    await page.locator('#payment').waitFor();
    await page.waitForFunction(() => document.getElementById('pay-qr').naturalWidth > 0);
    assert.match(await page.textContent('#pay-countdown'), /^\d+:\d\d$/);
  }
  // The sandbox pays on the third check, a voucher's renewal on the first.
  const followedTo = (kind, status) => page.locator(`#payment[data-kind="${kind}"] #pay-status.pay-${status}`)
    .waitFor({ timeout: 30000 });
  const orderOf = async (oid) => (await sandboxState()).orders.find((o) => o.oid === oid);
  const shownOid = async () => /\d+/.exec(await page.textContent('#pay-oid'))[0];

  test('a suite is ordered and paid by QR code; its plugins are then purchased', async () => {
    await page.click('#tab-btn-suites');
    await page.click('#suites .card[data-suite="1"] button');
    await page.locator('#price-box table tbody tr').first().waitFor();
    const periods = await page.locator('#cycles input[name="cycle"]').evaluateAll((l) => l.map((i) => i.value));
    assert.deepEqual(periods, ['1', '12']);
    await page.check('#cycles input[value="12"]');
    assert.equal(await page.getAttribute('#buy', 'aria-label'), 'Buy 建站必备套餐 for 1 year');
    await shoot('suite-offer');
    await page.click('#buy');
    await seesCode();
    assert.equal(await page.textContent('#pay-price'), '¥499');
    const oid = await shownOid();
    await shoot('suite-qr');
    await followedTo('suite', 'paid');
    const order = await orderOf(oid);
    assert.deepEqual([order.kind, order.paid, order.cycle], ['suite', true, 12]);
    await shoot('suite-paid');
    await page.click('#pay-done');
    for (const pid of ['100000101', '100000103', '100000108']) {
      await page.locator(`#purchased-table tr[data-pid="${pid}"]`, { hasText: 'active' }).waitFor();
    }
  });

  test('a held coupon is used in a plugin purchase: the total is shown first, offers that cannot apply are disabled', async () => {
    await page.click('#tab-btn-coupons');
    await page.locator('#coupon-offers .coupon').first().waitFor();
    await page.click('#claim-coupons');
    await page.locator('#banner-text', { hasText: '领取成功' }).waitFor();
    // A claimed badge is as wide as its word, not the card.
    const claimed = await page.locator('#coupon-offers .coupon .badge-ok').first().evaluate((b) =>
      b.getBoundingClientRect().width / b.parentElement.getBoundingClientRect().width);
    assert.ok(claimed < 0.5, `the claimed badge spans ${Math.round(claimed * 100)}% of its card`);

    // A minimum above the chosen period's price disables the offer and says why, here and for a cheaper plugin.
    await page.click('#tab-btn-store');
    for (const [pid, id, cycle, why] of [
      [DDOS, 'CPN-NEW10', '1', 'needs an order of ¥29, this period costs ¥19.90'],
      [IIS, 'CPN-WAF30', '1', 'needs an order of ¥199, this period costs ¥29.90'],
    ]) {
      await page.click(`.card[data-pid="${pid}"] button`);
      await page.locator('#coupon-choice[data-state="offered"]').waitFor();
      await page.check(`#cycles input[value="${cycle}"]`);
      const option = page.locator(`#coupon-select option[value="${id}"]`);
      assert.equal(await option.isDisabled(), true, `${pid} ${id}`);
      assert.match(await option.textContent(), new RegExp(`cannot apply: ${why.replace(/[.$]/g, '\\$&')}`));
      assert.match(await page.textContent('#coupon-note'), /cannot apply to this period/);
      if (pid === DDOS) await shoot('coupon-disabled');
      if (pid === DDOS) await page.click('#plugin-close');
    }
    const waf30 = page.locator('#coupon-select option[value="CPN-WAF30"]');
    assert.match(await waf30.textContent(), /防火墙专享满199减30.*held/, 'a claimed offer shows as held');
    assert.equal(await page.inputValue('#coupon-select'), '', 'the default is no coupon');
    assert.equal(await page.textContent('#order-total'), 'Total: ¥29.90');

    // A year reaches the minimum: the offer can be chosen and the total shows the deduction before Buy.
    await page.check('#cycles input[value="12"]');
    assert.equal(await waf30.isDisabled(), false);
    await page.selectOption('#coupon-select', 'CPN-WAF30');
    assert.equal(await page.textContent('#order-total'), 'Total: ¥299 − ¥30 coupon = ¥269');
    await shoot('coupon-offer');
    // Back to a month, the chosen offer no longer applies: it is dropped, in words.
    await page.check('#cycles input[value="1"]');
    assert.equal(await page.inputValue('#coupon-select'), '');
    assert.match(await page.textContent('#coupon-note'), /no coupon is used/);
    await page.check('#cycles input[value="12"]');
    await page.selectOption('#coupon-select', 'CPN-WAF30');

    // The cloud's "no" is shown as its own reason (marked as the vendor's words), with no doctor hint.
    await page.route('**/api/op/get_buy_code', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ status: false, msg: '优惠券不可用' }),
    }), { times: 1 });
    await page.click('#buy');
    const refused = page.locator('#plugin-message.error', { hasText: 'Reason: 优惠券不可用 (from the vendor)' });
    await refused.waitFor();
    assert.doesNotMatch(await refused.textContent(), /panelauth doctor/);
    assert.equal(await page.getAttribute('#plugin-message .vendor [lang]', 'lang'), 'zh-CN');
    await shoot('coupon-refused');

    await page.click('#buy');
    await seesCode();
    assert.equal(await page.textContent('#pay-price'), '¥269', '299 less the coupon\'s 30');
    assert.equal(await page.textContent('#pay-breakdown'), ' (¥299 − ¥30 coupon)');
    const oid = await shownOid();
    await followedTo('plugin', 'paid');
    const state = await sandboxState();
    assert.equal(state.orders.find((o) => o.oid === oid).coupon, 'CPN-WAF30');
    assert.ok(state.used_coupons.includes('CPN-WAF30'), 'the coupon is spent once the order is paid');
    await page.click('#plugin-close');
  });

  test('a purchased plugin is renewed by voucher, then by payment, and its end moves each time', async () => {
    const row = page.locator(`#purchased-table tr[data-pid="${WAF}"]`);
    const until = async () => (await row.locator('td').nth(3).textContent()).trim();
    await page.click('#tab-btn-purchased');
    await row.waitFor();
    const first = await until();

    await row.locator('button').click();
    await page.locator('#price-box table tbody tr').first().waitFor();
    const use = page.getByRole('button', { name: 'Use Nginx防火墙续费券（3个月） for Nginx防火墙' });
    await use.waitFor();
    assert.equal(await page.locator('#voucher-list li', { hasText: '插件通用续费券（1个月）' }).count(), 1);
    assert.equal(await page.textContent('#buy'), 'Pay to renew');
    await shoot('renewal-offer');
    await use.click();
    await followedTo('voucher', 'paid');
    assert.match(await page.textContent('#pay-oid'), /Voucher: Nginx防火墙续费券（3个月）/);
    assert.equal(await page.locator('#pay-code-box').isVisible(), false, 'a voucher has no code to scan');
    // Confirmed: the time left to confirm is gone, the outcome is in its place.
    assert.equal(await page.locator('#pay-clock').isVisible(), false, 'no "Still asking for 4:58" once confirmed');
    assert.equal(await page.textContent('#pay-result'), '✓Paid');
    await shoot('renewal-voucher-done');
    assert.ok((await sandboxState()).vouchers.find((v) => v.code === 'VCH-WAF-3M').status === 1);
    await page.click('#pay-done');
    await page.waitForFunction(([sel, before]) => {
      const cell = document.querySelector(sel);
      return cell && cell.textContent.trim() !== before;
    }, [`#purchased-table tr[data-pid="${WAF}"] td:nth-child(4)`, first]);
    const second = await until();
    assert.ok(second > first, `${second} after ${first}`);

    // A spent voucher is offered no more; paying renews for the period chosen.
    await row.locator('button').click();
    await page.locator('#price-box table tbody tr').first().waitFor();
    await page.locator('#voucher-list li').first().waitFor();
    assert.equal(await page.locator('#voucher-list li', { hasText: 'Nginx防火墙续费券' }).count(), 0);
    assert.equal(await page.getAttribute('#buy', 'aria-label'), 'Pay to renew Nginx防火墙 for 1 month');
    await page.click('#buy');
    await seesCode();
    const oid = await shownOid();
    await followedTo('renew', 'paid');
    assert.equal((await orderOf(oid)).kind, 'home_renew');
    await page.click('#pay-done');
    await page.waitForFunction(([sel, before]) => document.querySelector(sel)?.textContent.trim() !== before,
      [`#purchased-table tr[data-pid="${WAF}"] td:nth-child(4)`, second]);
  });

  test('the professional edition is bought by QR code and renewed by voucher', async () => {
    await page.click('#tab-btn-account');
    await page.locator('#edition-paid', { hasText: 'Not bought yet.' }).waitFor();
    await page.click('#edition-open');
    await page.locator('#price-box table tbody tr').first().waitFor();
    const periods = await page.locator('#cycles input[name="cycle"]').evaluateAll((l) => l.map((i) => i.value));
    assert.deepEqual(periods, ['1', '3', '6', '12', '24']);
    await page.check('#cycles input[value="12"]');
    await shoot('edition-offer');
    await page.click('#buy');
    await seesCode();
    assert.equal(await page.textContent('#pay-price'), '¥359');
    await followedTo('edition', 'paid');
    assert.ok((await sandboxState()).pro_endtime > Date.now() / 1000 + 300 * 86400);
    await page.click('#pay-done');
    await page.locator('#edition-paid', { hasText: /^Last paid: \d{4}-\d\d-\d\d/ }).waitFor();

    await page.click('#edition-open');
    await page.getByRole('button', { name: 'Use 专业版续费券（1个月） for Professional edition' }).click();
    await followedTo('editionVoucher', 'paid');
    await shoot('edition-voucher-done');
    assert.equal((await sandboxState()).vouchers.find((v) => v.code === 'VCH-PRO-1M').status, 1);
    await page.click('#plugin-close');
  });

  test('a suite order outlives a reload and is followed until paid', async () => {
    await page.click('#tab-btn-suites');
    await page.click('#suites .card[data-suite="2"] button');
    await page.locator('#price-box table tbody tr').first().waitFor();
    await page.click('#buy');
    await seesCode();
    const oid = await shownOid();
    await page.reload();
    await page.locator('#payment[data-kind="suite"]').waitFor();
    assert.equal(await shownOid(), oid);
    await followedTo('suite', 'paid');
    assert.equal((await orderOf(oid)).paid, true);
    assert.equal(await page.evaluate(() => localStorage.getItem('panelauth.payment')), null);
    await page.click('#plugin-close');
  });

  test('with the cloud stopped, the offers say that no answer came rather than offering nothing', async () => {
    await control(server, 'fault', { mode: 'reset', suffix: '', times: '-1' });
    try {
      // A new session asks the cloud for its lists; without an answer the
      // module gives the copies stored earlier, and the page says so and when.
      const late = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US' });
      try {
        const p = await late.newPage();
        await p.goto(server.loginUrl);
        await p.locator('#catalogue .failure[data-kind="noanswer"]', { hasText: 'stored earlier' }).waitFor();
        await p.click('#tab-btn-purchased');
        const stored = p.locator('#purchased .failure[data-kind="noanswer"]', { hasText: 'stored earlier' });
        await stored.waitFor();
        assert.match(await stored.textContent(), /Stored \d{4}-\d{2}-\d{2}/, 'says when the copy was stored');
        assert.equal(await p.locator(`#purchased-table tr[data-pid="${WAF}"]`).count(), 1);
        await p.screenshot({ path: path.join(artifacts, 'flow-purchased-stored.png') });
      } finally {
        await late.close();
      }
      for (const [name, open] of [
        ['renewal', async () => { await page.click('#tab-btn-purchased'); await page.click(`#purchased-table tr[data-pid="${WAF}"] button`); }],
        ['edition', async () => { await page.click('#tab-btn-account'); await page.click('#edition-open'); }],
      ]) {
        await open();
        for (const part of ['#price-box', '#voucher-list']) {
          const failure = page.locator(`${part} .failure[data-kind="noanswer"]`);
          await failure.waitFor();
          assert.match(await failure.textContent(), /no answer came from the cloud.*panelauth doctor/s, `${name} ${part}`);
        }
        assert.equal(await page.isDisabled('#buy'), true, `${name}: nothing to buy without prices`);
        await shoot(`${name}-unreachable`);
        await page.click('#plugin-close');
      }
    } finally {
      await control(server, 'fault', { mode: 'none', suffix: '' });
    }
  });

  test('the new views fit 360 to 414 px without sideways scrolling and pass axe in both languages', async () => {
    const opens = [
      ['suite-offer', async (p) => { await p.click('#tab-btn-suites'); await p.click('#suites .card[data-suite="1"] button'); }],
      ['renewal', async (p) => { await p.click('#tab-btn-purchased'); await p.click(`#purchased-table tr[data-pid="${WAF}"] button`); }],
      ['edition-offer', async (p) => { await p.click('#tab-btn-account'); await p.click('#edition-open'); }],
    ];
    const sizes = [['360', 360, 780], ['phone', 390, 844], ['414', 414, 896], ['desktop', 1280, 800]];
    for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
      for (const [size, width, height] of sizes) {
        const ctx = await browser.newContext({ viewport: { width, height }, locale, bypassCSP: true });
        const p = await ctx.newPage();
        try {
          await p.goto(server.loginUrl);
          await p.locator('#catalogue .card').first().waitFor();
          for (const [name, open] of opens) {
            await open(p);
            await p.locator('#price-box table tbody tr').first().waitFor();
            await p.locator('#vouchers[hidden], #voucher-list :is(ul, .placeholder)').first().waitFor({ state: 'attached' });
            await noSideScroll(p, `${lang} ${width} ${name}`);
            await noAxeViolations(p, `${lang} ${width} ${name}`);
            await p.screenshot({ path: path.join(artifacts, `view-${lang}-${size}-${name}.png`) });
            await p.click('#plugin-close');
          }
        } finally {
          await ctx.close();
        }
      }
    }
  });
});

// serve without the sandbox: what it finds at start is on the page and in its log.
describe('what serve announces at start', () => {
  let browser;
  let scratch;

  before(async () => {
    assert.ok(bin, 'PANELAUTH_BIN must name the panelauth binary');
    scratch = mkdtempSync(path.join(tmpdir(), 'panelauth-notices-'));
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  // A panel folder holding `record` as its account record (none when null).
  function panel(name, record) {
    const dir = path.join(scratch, name);
    mkdirSync(path.join(dir, 'data'), { recursive: true });
    if (record !== null) writeFileSync(path.join(dir, 'data', 'userInfo.json'), record, { mode: 0o600 });
    return dir;
  }

  const ACCOUNT = JSON.stringify({ uid: 7, username: 'ops', access_key: 'k'.repeat(32) });
  // A cloud address that is configured but refuses at once (no lookups, no waiting).
  const REFUSING = ['--cloud', 'https://127.0.0.1:9/api/'];
  const cases = [
    ['nothing configured', null, [], ['cloud', 'account'],
      { en: /cloud address is not configured.*cloud\.vardo\.example.*no account record/s, zh: /云地址尚未配置.*面板没有账户记录/s }],
    ['a broken record', '{"uid": 7,', REFUSING, ['account_unusable'], { en: /account record cannot be used/, zh: /账户记录无法使用/ }],
    ['a cloud and a record', ACCOUNT, REFUSING, [], null],
  ];

  for (const [what, record, args, kinds, texts] of cases) {
    test(`${what}: ${kinds.length ? kinds.join(' and ') + ' announced' : 'nothing announced'}`, async () => {
      const dir = panel(what.replace(/\W+/g, '-'), record);
      const logFile = path.join(artifacts, `serve-e2e-notices-${kinds.join('-') || 'none'}.log`);
      rmSync(logFile, { force: true });
      const server = await startServe(bin, logFile, ['--panel', dir, '--connect-timeout', '2', ...args]);
      try {
        const log = readFileSync(logFile, 'utf8');
        assert.equal((log.match(/ notice: /g) || []).length, kinds.length, log);
        assert.ok(!log.includes('k'.repeat(32)), 'the access key stays out of the log');
        for (const [lang, locale] of [['zh', 'zh-CN'], ['en', 'en-US']]) {
          for (const [size, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
            const ctx = await browser.newContext({ viewport, locale, bypassCSP: true });
            const page = await ctx.newPage();
            try {
              await page.goto(server.loginUrl);
              await page.locator('#app-view').waitFor();
              await page.waitForFunction(() => !document.querySelector('#catalogue .placeholder'));
              const shown = await page.locator('#notices .notice').evaluateAll((l) => l.map((n) => n.dataset.kind));
              assert.deepEqual(shown, kinds, `${lang} ${size}`);
              if (!kinds.length) continue;
              assert.equal(await page.locator('#notices').isVisible(), true);
              assert.match(await page.textContent('#notices'), texts[lang]);
              assert.match(await page.textContent('#notices'), /panelauth doctor/);
              await noSideScroll(page, `${what} ${lang} ${size}`);
              await noAxeViolations(page, `${what} ${lang} ${size}`);
              await page.screenshot({ path: path.join(artifacts, `notice-${kinds.join('-')}-${lang}-${size}.png`) });
            } finally {
              await ctx.close();
            }
          }
        }
      } finally {
        await server.stop();
      }
    });
  }
});
