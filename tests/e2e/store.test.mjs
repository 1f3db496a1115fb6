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
import { startServe, control, CHROMIUM } from './serve.mjs';
import { noSideScroll, noAxeViolations } from './checks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.VARDO_ARTIFACTS || path.resolve(here, '../../artifacts');
const bin = process.env.PANELAUTH_BIN;
const WAF = '100000101'; // waf_nginx in the sandbox catalogue: 29.9 a month, 299 a year
const IIS = '100000102'; // waf_iis: coupon offers too, never bought here
const HARDEN = '100000105'; // sys_harden: no coupon offers, never bought here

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
      ...CHROMIUM,
      viewport: { width: 1280, height: 860 },
      // The flows below read the page's English texts; both languages are checked further down.
      locale: 'en-US',
      args: ['--headless', ...CHROMIUM.args],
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
    // A card tells what it is and what one can buy: version and developer,
    // the cheapest period as offered (not a yearly price cut into months).
    const card = page.locator(`.card[data-pid="${WAF}"]`);
    assert.equal(await card.locator('.card-about').textContent(), 'version 2.5.1 · by Vardo');
    assert.equal(await card.locator('.price').textContent(), 'from ¥29.90 for 1 month');
    // The cloud's Chinese texts carry their language in the English page.
    assert.equal(await card.locator('h3').getAttribute('lang'), 'zh-CN');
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
    // Paid: the code, the time left and its bar give way to the outcome.
    const shown = await page.evaluate(() => ['pay-code-box', 'pay-clock', 'pay-time', 'pay-result']
      .map((id) => document.getElementById(id).checkVisibility()));
    assert.deepEqual(shown, [false, false, false, true]);
    assert.equal(await page.textContent('#pay-result'), '✓Paid');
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
    // A plugin the account holds is renewed from its card, not bought again.
    const renew = page.locator(`.card[data-pid="${WAF}"] button`);
    assert.equal(await renew.textContent(), 'Renew…');
    await renew.click();
    await page.locator('#voucher-list li').first().waitFor();
    assert.equal(await page.textContent('#buy'), 'Pay to renew');
    await page.click('#plugin-close');
    page.off('request', onRequest);
    page.off('requestfinished', onDone);
    page.off('requestfailed', onDone);
  });

  test('coupon offers can be hidden until a date, shown again, and hidden for good; each is confirmed as it is', async () => {
    const banner = page.locator('#banner-text');
    // While offers are hidden no view advertises them: no card badge, no list in a purchase.
    const advertised = async () => {
      await page.click('.tab-button[data-tab="store"]');
      const badges = await page.locator('#catalogue .badge-accent').count();
      await page.click(`.card[data-pid="${IIS}"] button`);
      await page.locator('#coupon-choice[data-state]').waitFor({ state: 'attached' });
      const listed = await page.locator('#coupon-choice').isVisible();
      await page.click('#plugin-close');
      await page.click('.tab-button[data-tab="coupons"]');
      return { badges: badges > 0, listed };
    };
    await page.click('.tab-button[data-tab="coupons"]');
    await page.locator('#coupon-offers .coupon').first().waitFor();
    await screenshot('coupons');
    assert.deepEqual(await advertised(), { badges: true, listed: true });

    const nextYear = new Date().getFullYear() + 1;
    await page.fill('#hide-until-date', `${nextYear}-06-01`);
    await page.click('#hide-until');
    // The page's own confirmation, with the module's words beside it as the vendor's.
    await banner.filter({ hasText: `Coupon offers are now hidden until ${nextYear}-06-01.` }).waitFor();
    assert.match(await banner.textContent(), /之前将不再给你显示优惠券信息.*\(from the vendor\)/);
    await page.locator('#coupon-offers', { hasText: 'Coupon offers are hidden.' }).waitFor();
    await screenshot('coupons-hidden-until');
    assert.deepEqual(await advertised(), { badges: false, listed: false });

    // Showing them again is confirmed as that, not with the module's fixed "hidden from now on".
    await page.click('#coupons-show');
    await banner.filter({ hasText: 'Coupon offers are shown again.' }).waitFor();
    assert.doesNotMatch(await banner.textContent(), /忽略成功/);
    await page.locator('#coupon-offers .coupon').first().waitFor();
    assert.deepEqual(await advertised(), { badges: true, listed: true });

    await page.click('#hide-forever');
    await banner.filter({ hasText: 'Coupon offers are now hidden for good.' }).waitFor();
    await page.locator('#coupon-offers', { hasText: 'Coupon offers are hidden.' }).waitFor();
    await screenshot('coupons-hidden');
    assert.deepEqual(await advertised(), { badges: false, listed: false });

    // The same in Chinese: shown again, then hidden for good once more.
    await page.click('#lang-switch');
    await page.click('#coupons-show');
    await banner.filter({ hasText: '优惠券活动已重新显示。' }).waitFor();
    assert.doesNotMatch(await banner.textContent(), /忽略成功/);
    await page.click('#hide-forever');
    await banner.filter({ hasText: '已永久隐藏优惠券活动。' }).waitFor();
    assert.match(await banner.textContent(), /忽略成功,以后将不会显示优惠券信息\./);
    await page.click('#lang-switch');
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

    // serve's own text (English) is a detail under the page's reason, in either language.
    await page.click('.tab-button[data-tab="store"]');
    for (const [lang, reason] of [['en', 'Reason: The cloud gave no payment code.'], ['zh', '原因：云端没有给出支付码。']]) {
      if (lang === 'zh') await page.click('#lang-switch');
      await control(server, 'fault', { mode: 'empty', suffix: 'Plugin/create_order', times: '1' });
      await page.click(`.card[data-pid="${HARDEN}"] button`);
      await page.locator('#price-box table').waitFor();
      await page.click('#buy');
      const message = page.locator('#plugin-message.error', { hasText: reason });
      await message.waitFor();
      assert.match(await message.locator('.detail [lang="en"]').textContent(), /^no payment code/, lang);
      assert.match(await message.textContent(), /panelauth doctor/, 'no answer: doctor can tell why');
      await screenshot(`order-error-${lang}`);
      await page.click('#plugin-close');
    }
    await page.click('#lang-switch');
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

// The page as its users meet it: two widths, two languages, failures of the
// cloud, keys, and a payment that outlives a reload.
describe('the store page at two widths, in two languages', () => {
  const WIDTHS = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
  const LOCALES = { zh: 'zh-CN', en: 'en-US' };
  let server;
  let browser;

  before(async () => {
    assert.ok(bin, 'PANELAUTH_BIN must name the panelauth binary');
    mkdirSync(artifacts, { recursive: true });
    server = await startServe(bin, path.join(artifacts, 'serve-e2e-views.log'));
    browser = await chromium.launch(CHROMIUM);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // A fresh browser profile (no stored choice) in the given language and size, logged in.
  async function open(lang, size, { login = true } = {}) {
    // bypassCSP lets axe be injected past the page's script-src 'self'.
    const context = await browser.newContext({ viewport: WIDTHS[size], locale: LOCALES[lang], bypassCSP: true });
    const page = await context.newPage();
    await page.goto(login ? server.loginUrl : server.origin + '/');
    if (login) await page.locator('#catalogue .card').first().waitFor();
    return { context, page };
  }

  const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, `view-${name}.png`) });

  // Lines a text takes on screen.
  const lines = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => {
    const range = document.createRange();
    range.selectNodeContents(n);
    return { text: n.textContent, lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size };
  }));

  // Each view: how to reach it, and what shows that it has finished loading.
  const VIEWS = [
    ['store', async (page) => {
      await page.click('#tab-btn-store');
      await page.locator('#catalogue .card').first().waitFor();
      // The tabs share one line; no title is split, the badges move under it instead.
      const tops = await page.locator('.tab-button').evaluateAll((l) => new Set(l.map((b) => b.getBoundingClientRect().top)).size);
      assert.equal(tops, 1, 'the tab bar wraps');
      assert.ok(await page.$eval('.tabs', (b) => b.scrollWidth <= b.clientWidth), 'a tab is out of sight');
      const split = (await lines(page.locator('#catalogue .card h3'))).filter((h) => h.lines > 1);
      assert.deepEqual(split, [], 'titles broken over lines');
      assert.match(await page.textContent(`.card[data-pid="${WAF}"] .price`), /^(from ¥29\.90 for 1 month|1 个月 ¥29\.90 起)$/);
    }],
    ['purchased', async (page) => {
      await page.click('#tab-btn-purchased');
      await page.locator('#purchased :is(table, .placeholder:not(:empty))').first().waitFor();
      await page.waitForFunction(() => !document.querySelector('#purchased .placeholder')?.textContent.endsWith('…'));
    }],
    ['coupons', async (page) => {
      await page.click('#tab-btn-coupons');
      await page.locator('#coupon-offers .coupon').first().waitFor();
    }],
    ['suites', async (page) => {
      await page.click('#tab-btn-suites');
      await page.locator('#suites .card').first().waitFor();
      // A description is followed by the suite's plugins, with no gap between them.
      const gaps = await page.locator('#suites .card').evaluateAll((cards) => cards.map((c) =>
        c.querySelector('.suite-plugins').getBoundingClientRect().top - c.querySelector('.card-text').getBoundingClientRect().bottom));
      assert.ok(gaps.every((g) => g < 16), `gaps under the descriptions: ${gaps.join(', ')}`);
    }],
    ['account', async (page) => {
      await page.click('#tab-btn-account');
      await page.locator('#unbind-count', { hasText: /^\d+$/ }).waitFor();
      await page.locator('#my-coupons :is(ul, .placeholder)').first().waitFor();
      await page.waitForFunction(() => !document.querySelector('#my-coupons .placeholder')?.textContent.endsWith('…'));
    }],
    ['plugin', async (page) => {
      await page.click('#tab-btn-store');
      await page.click(`.card[data-pid="${WAF}"] button`);
      await page.locator('#price-box table tbody tr').first().waitFor();
      // Close and Buy are on the screen without scrolling, and Buy names what it buys.
      const offscreen = await page.evaluate(() => ['plugin-close', 'buy'].filter((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.top < 0 || r.bottom > window.innerHeight || r.left < 0 || r.right > window.innerWidth;
      }));
      assert.deepEqual(offscreen, []);
      assert.match(await page.getAttribute('#buy', 'aria-label'), /^(购买 Nginx防火墙（1 个月）|Buy Nginx防火墙 for 1 month)$/);
    }],
    ['payment', async (page) => {
      await page.click('#buy');
      await page.locator('#payment').waitFor();
      await page.waitForFunction(() => document.getElementById('pay-qr').naturalWidth > 0);
    }],
    ['suite-offer', async (page) => {
      await page.click('#plugin-close');
      await page.click('#tab-btn-suites');
      await page.click('#suites .card[data-suite="1"] button');
      await page.locator('#price-box table tbody tr').first().waitFor();
    }],
    ['edition-offer', async (page) => {
      await page.click('#plugin-close');
      await page.click('#tab-btn-account');
      await page.click('#edition-open');
      await page.locator('#price-box table tbody tr').first().waitFor();
      await page.locator('#voucher-list :is(ul, .placeholder)').first().waitFor();
    }],
  ];

  for (const lang of ['zh', 'en']) {
    for (const size of ['desktop', 'phone']) {
      test(`every view in ${lang} at ${size} width: no sideways scroll, no axe violation`, async () => {
        const { context, page } = await open(lang, size);
        try {
          assert.equal(await page.getAttribute('html', 'lang'), lang === 'zh' ? 'zh-CN' : 'en');
          assert.equal(await page.textContent('#tab-btn-store'), lang === 'zh' ? '商店' : 'Store');
          // The cloud's own titles come through untouched in either language.
          await page.locator(`.card[data-pid="${WAF}"] h3`, { hasText: 'Nginx防火墙' }).waitFor();
          const buyLabel = await page.getAttribute(`.card[data-pid="${WAF}"] button`, 'aria-label');
          assert.equal(buyLabel, (lang === 'zh' ? '购买 ' : 'Buy ') + 'Nginx防火墙');
          for (const [name, reach] of VIEWS) {
            await reach(page);
            // The cloud answers throughout: nothing may be shown as a failure.
            assert.equal(await page.locator('.failure').count(), 0, `${lang} ${size} ${name}: a failure shown`);
            await noSideScroll(page, `${lang} ${size} ${name}`);
            await noAxeViolations(page, `${lang} ${size} ${name}`);
            await shoot(page, `${lang}-${size}-${name}`);
          }
          await page.click('#plugin-close');
          // The login view too, in a profile that has no session.
          const guest = await open(lang, size, { login: false });
          await guest.page.locator('#login-view h1').waitFor();
          await noSideScroll(guest.page, `${lang} ${size} login`);
          await noAxeViolations(guest.page, `${lang} ${size} login`);
          await shoot(guest.page, `${lang}-${size}-login`);
          await guest.context.close();
        } finally {
          await context.close();
        }
      });
    }
  }

  test('the language follows the browser until one is chosen on the page, and is remembered', async () => {
    // Chinese unless the browser puts English first.
    const cases = [['zh-CN', 'zh-CN'], ['zh-TW', 'zh-CN'], ['de-DE', 'zh-CN'], ['en-US', 'en'], ['en-GB', 'en']];
    for (const [locale, expected] of cases) {
      const context = await browser.newContext({ locale });
      const page = await context.newPage();
      await page.goto(server.origin + '/');
      await page.locator('#login-view h1').waitFor();
      assert.equal(await page.getAttribute('html', 'lang'), expected, locale);
      await context.close();
    }

    const { context, page } = await open('en', 'desktop');
    try {
      await page.click('#tab-btn-coupons');
      await page.locator('#coupon-offers .coupon').first().waitFor();
      await page.click('#lang-switch');
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
      assert.equal(await page.textContent('#tab-btn-coupons'), '优惠券');
      // The view on show is drawn again in the new language, the cloud's texts unchanged.
      await page.locator('#coupon-offers .coupon p', { hasText: /可用|适用/ }).first().waitFor();
      assert.equal(await page.textContent('#lang-switch'), 'English');
      await page.reload();
      await page.locator('#catalogue .card').first().waitFor();
      assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN', 'the choice outlives a reload');
      assert.match(await page.textContent('#store-count'), /共 \d+ 个插件/);
      await page.click('#lang-switch');
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      assert.match(await page.textContent('#store-count'), /\d+ of \d+ plugins/);
    } finally {
      await context.close();
    }
  });

  test('the tab strip answers Left, Right, Home and End', async () => {
    const { context, page } = await open('en', 'desktop');
    try {
      const selected = () => page.evaluate(() => ({
        tab: document.querySelector('[role=tab][aria-selected=true]').dataset.tab,
        focused: document.activeElement.dataset.tab,
        inTabOrder: [...document.querySelectorAll('[role=tab]')].filter((b) => b.tabIndex === 0).map((b) => b.dataset.tab),
        panel: [...document.querySelectorAll('[role=tabpanel]')].filter((p) => !p.hidden).map((p) => p.id),
      }));
      await page.focus('#tab-btn-store');
      const steps = [
        ['ArrowRight', 'purchased'], ['ArrowRight', 'coupons'], ['ArrowLeft', 'purchased'],
        ['End', 'account'], ['ArrowRight', 'store'], ['ArrowLeft', 'account'], ['Home', 'store'],
      ];
      for (const [key, tab] of steps) {
        await page.keyboard.press(key);
        assert.deepEqual(await selected(), { tab, focused: tab, inTabOrder: [tab], panel: [`tab-${tab}`] }, `after ${key}`);
      }
    } finally {
      await context.close();
    }
  });

  test('on a phone the payment code is offered as a link only when it is an https: URL', async () => {
    const { context, page } = await open('en', 'phone');
    try {
      // The sandbox's own code is an https: URL.
      await page.click(`.card[data-pid="${WAF}"] button`);
      await page.locator('#price-box table').waitFor();
      await page.click('#buy');
      await page.locator('#payment').waitFor();
      const link = page.locator('#pay-link a#pay-open');
      await link.waitFor();
      assert.match(await link.getAttribute('href'), /^https:\/\/pay\.sandbox\./);
      assert.equal(await link.getAttribute('aria-label'), 'Open the payment page for Nginx防火墙');
      await noSideScroll(page, 'phone payment');
      await noAxeViolations(page, 'phone payment');
      await shoot(page, 'en-phone-payment');
      await page.click('#plugin-close');

      // Codes of other kinds, put in the cloud's answer: shown as text, never as a link.
      const codes = ['http://pay.example/qr/1', 'weixin://wxpay/bizpayurl?pr=abc', 'javascript:alert(1)', 'not a url'];
      for (const code of codes) {
        await page.route('**/api/op/get_buy_code', (route) => route.fulfill({
          contentType: 'application/json',
          body: JSON.stringify({ status: true, msg: 'ok', data: code, oid: '990001', price: 9, cycle: 1,
            expire: Math.floor(Date.now() / 1000) + 600 }),
        }));
        await page.click(`.card[data-pid="${WAF}"] button`);
        await page.locator('#price-box table').waitFor();
        await page.click('#buy');
        await page.locator('#pay-link #pay-code').waitFor();
        assert.equal(await page.textContent('#pay-code'), code);
        assert.equal(await page.locator('#pay-link a, #payment a').count(), 0, code);
        await noSideScroll(page, `phone payment code ${code}`);
        await page.click('#plugin-close');
        await page.unroute('**/api/op/get_buy_code');
      }
    } finally {
      await context.close();
    }

    // A wide screen can scan its own code: no link there.
    const wide = await open('en', 'desktop');
    try {
      await wide.page.click(`.card[data-pid="${WAF}"] button`);
      await wide.page.locator('#price-box table').waitFor();
      await wide.page.click('#buy');
      await wide.page.locator('#payment').waitFor();
      await wide.page.waitForFunction(() => document.getElementById('pay-qr').naturalWidth > 0);
      assert.equal(await wide.page.locator('#pay-link').isVisible(), false);
      await wide.page.click('#plugin-close');
    } finally {
      await wide.context.close();
    }
  });

  test('an unreachable cloud or server is told apart from an empty answer on every view', async () => {
    const { context, page } = await open('en', 'phone');
    try {
      // The sandbox stops answering every /api/ path: the module gets no answer.
      await control(server, 'fault', { mode: 'reset', suffix: '', times: '-1' });
      const views = [
        ['#tab-btn-purchased', '#purchased'],
        ['#tab-btn-coupons', '#coupon-offers'],
        ['#tab-btn-suites', '#suites'],
        ['#tab-btn-account', '#credits'],
        ['#tab-btn-account', '#my-coupons'],
        ['#tab-btn-account', '#unbind-fail'],
        ['#tab-btn-account', '#edition-paid'],
      ];
      for (const [tab, target] of views) {
        await page.click(tab);
        const failure = page.locator(`${target} .failure[data-kind="noanswer"]`);
        await failure.waitFor();
        assert.match(await failure.textContent(), /no answer came from the cloud.*panelauth doctor/s, target);
      }
      assert.equal(await page.textContent('#credits-top'), '—');
      await noAxeViolations(page, 'account, cloud unreachable');
      await shoot(page, 'en-phone-account-unreachable');

      // A new session asks the cloud for the catalogue; without an answer the
      // module gives the copy stored earlier, and the page says so and when.
      const late = await open('en', 'desktop');
      try {
        const note = late.page.locator('#catalogue .failure[data-kind="noanswer"]', { hasText: 'stored earlier' });
        await note.waitFor();
        assert.match(await note.textContent(), /Stored \d{4}-\d{2}-\d{2}/);
        assert.ok(await late.page.locator('#catalogue .card').count() >= 20, 'the stored catalogue is shown');
        await shoot(late.page, 'en-desktop-store-stored');
      } finally {
        await late.context.close();
      }

      // A catalogue that never came is not an empty catalogue, in Chinese too.
      await page.click('#lang-switch');
      await page.click('#tab-btn-suites');
      await page.locator('#suites .failure[data-kind="noanswer"]', { hasText: '云端没有回答' }).waitFor();
      await shoot(page, 'zh-phone-suites-unreachable');
      await page.click('#lang-switch');
      await control(server, 'fault', { mode: 'none', suffix: '' });

      // The same view for each way an answer can fail to come, the reason shown where there is one.
      const faults = [
        ['serve cannot be reached', (route) => route.abort('connectionrefused'), 'unreachable', /panelauth serve cannot be reached/],
        ['serve answers an error', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"the cache file is unreadable"}' }),
          'server', /Reason: the server answered 500.*Details: the cache file is unreadable.*panelauth doctor/s],
        ['the module answers null', (route) => route.fulfill({ contentType: 'application/json', body: 'null' }), 'noanswer', /no answer came/],
        ['the cloud says no', (route) => route.fulfill({ contentType: 'application/json', body: '{"status":false,"msg":"账号未绑定"}' }),
          'failed', /not available.*Reason: 账号未绑定 \(from the vendor\)$/s],
      ];
      for (const [what, answer, kind, text] of faults) {
        await page.route('**/api/op/get_suite_list', answer);
        await page.click('#tab-btn-store');
        await page.click('#tab-btn-suites');
        const failure = page.locator(`#suites .failure[data-kind="${kind}"]`);
        await failure.waitFor();
        assert.match(await failure.textContent(), text, what);
        await page.unroute('**/api/op/get_suite_list');
      }
      // An empty answer is calm: no failure, the words for "none".
      await page.route('**/api/op/get_suite_list', (route) => route.fulfill({ contentType: 'application/json', body: '[]' }));
      await page.click('#tab-btn-store');
      await page.click('#tab-btn-suites');
      await page.locator('#suites .placeholder', { hasText: 'No suites are on sale.' }).waitFor();
      assert.equal(await page.locator('#suites .failure').count(), 0);
      await page.unroute('**/api/op/get_suite_list');
    } finally {
      await control(server, 'fault', { mode: 'none', suffix: '' });
      await context.close();
    }
  });

  test('a payment check that fails is a warning; a reload during a payment follows it to the end', async () => {
    const { context, page } = await open('en', 'desktop');
    try {
      await page.click(`.card[data-pid="${WAF}"] button`);
      await page.locator('#price-box table').waitFor();
      await page.click('#buy');
      await page.locator('#payment').waitFor();
      const oid = await page.textContent('#pay-oid');

      // The status check loses its answer once: warned, then the checks go on.
      await control(server, 'fault', { mode: 'reset', suffix: 'check_product_pays', times: '1' });
      await page.locator('#pay-status.pay-warning', { hasText: 'Check 1 got no answer' }).waitFor();
      await shoot(page, 'en-desktop-payment-check-failed');
      await page.locator('#pay-status.pay-waiting', { hasText: 'Checked 2 times' }).waitFor();
      assert.equal(await page.getAttribute('#pay-time', 'role'), 'progressbar');
      assert.equal(await page.getAttribute('#pay-time', 'aria-label'), 'Time left to pay');
      assert.ok(Number(await page.getAttribute('#pay-time', 'aria-valuenow')) > 0);

      // Reloaded between two checks: the same order is followed again, and is paid.
      await page.reload();
      await page.locator('#payment').waitFor();
      assert.equal(await page.textContent('#pay-oid'), oid);
      await page.locator('#pay-status.pay-paid').waitFor({ timeout: 30000 });
      await shoot(page, 'en-desktop-payment-resumed-paid');
      assert.equal(await page.evaluate(() => localStorage.getItem('panelauth.payment')), null, 'a paid order is not kept');
      await page.reload();
      await page.locator('#catalogue .card').first().waitFor();
      assert.equal(await page.locator('#plugin-dialog').isVisible(), false, 'nothing to resume after payment');
    } finally {
      await context.close();
    }
  });
});
