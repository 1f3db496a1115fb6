// The catalogue view while the cloud hangs, against `panelauth serve --sandbox`
// with a short request time-out. Screenshots go to artifacts/.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServe, control, CHROMIUM } from './serve.mjs';
import { noSideScroll, noAxeViolations } from './checks.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.VARDO_ARTIFACTS || path.resolve(here, '../../artifacts');
const bin = process.env.PANELAUTH_BIN;

// A cloud that takes the request and never answers: the catalogue view
// counts the seconds, then offers to ask again and the copy this browser kept.
describe('the catalogue while the cloud hangs', () => {
  let server;
  let browser;

  before(async () => {
    assert.ok(bin, 'PANELAUTH_BIN must name the panelauth binary');
    mkdirSync(artifacts, { recursive: true });
    // A short time-out, so that serve's stop does not wait long for the hung request.
    server = await startServe(bin, path.join(artifacts, 'serve-e2e-hang.log'), ['--sandbox', '--timeout', '8']);
    browser = await chromium.launch(CHROMIUM);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('progress, then a retry and the kept copy, in Chinese on a phone', async () => {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'zh-CN', bypassCSP: true });
    const page = await ctx.newPage();
    try {
      await page.goto(server.loginUrl);
      await page.locator('#catalogue .card').first().waitFor();
      // A new session asks the cloud again; this time it hangs.
      await control(server, 'fault', { mode: 'hang', suffix: 'get_product_list', times: '1' });
      await page.goto(server.loginUrl);
      const loading = page.locator('#catalogue-loading');
      await loading.locator('.elapsed', { hasText: /已等待 [1-9] 秒/ }).waitFor();
      assert.equal(await loading.locator('.spinner').count(), 1);
      await page.locator('#catalogue-retry').waitFor();
      assert.match(await page.textContent('#catalogue-kept'), /查看本浏览器保存的目录（\d{4}-\d\d-\d\d \d\d:\d\d）/);
      await noSideScroll(page, 'catalogue hanging');
      await noAxeViolations(page, 'catalogue hanging');
      await page.screenshot({ path: path.join(artifacts, 'flow-catalogue-hanging.png') });

      await page.click('#catalogue-kept');
      await page.locator('#catalogue .failure[data-kind="kept"]', { hasText: '本浏览器于' }).waitFor();
      assert.ok(await page.locator('#catalogue .card').count() >= 20, 'the kept catalogue is shown');
      // Asked again, the cloud answers: the fresh catalogue, without the note.
      await page.click('#catalogue-retry');
      await page.locator('#catalogue .card').first().waitFor();
      await page.waitForFunction(() => !document.querySelector('#catalogue .failure, #catalogue-loading'));
      assert.match(await page.textContent('#store-count'), /共 24 个插件/);
    } finally {
      await ctx.close();
    }
  });
});
