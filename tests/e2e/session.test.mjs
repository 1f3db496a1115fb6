// The session in a real browser: the login leaves no token in the address
// bar, a reload and a new tab keep the session, and a page of another server
// on another loopback port, which the operator's browser opens after logging
// in, receives the session cookie (browsers send it to every port of the
// host) but can do nothing with it nor with anything else the browser sends:
// it replays all of it to serve, and every answer is 401 or 403.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServe, CHROMIUM } from './serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const artifacts = process.env.VARDO_ARTIFACTS || path.resolve(here, '../../artifacts');
const bin = process.env.PANELAUTH_BIN;

// One request to serve, as the hostile server sends it: whatever headers it
// likes, Host and Origin those of serve's own page.
function toServe(origin, method, route, headers) {
  const url = new URL(route, origin);
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers: { ...headers, host: url.host, origin } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Another local user's web server: its page asks the browser for a few more
// things of this server (each carries the browser's cookies for the host),
// reads what its origin's storage holds, and reports it back.
function hostileServer() {
  const received = [];
  const reports = [];
  const page = `<!doctype html><title>elsewhere</title><img src="/pixel.png"><script>
    fetch('/probe', { credentials: 'include' }).then(() => fetch('/report', { method: 'POST',
      body: JSON.stringify({ csrf: localStorage.getItem('panelauth.csrf'), cookie: document.cookie }) }));
  </script>`;
  const server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      received.push({ url: req.url, headers: { ...req.headers } });
      if (req.url === '/report') reports.push(JSON.parse(body));
      res.writeHead(200, { 'content-type': req.url === '/' ? 'text/html' : 'text/plain' });
      res.end(req.url === '/' ? page : '');
    });
  });
  return { server, received, reports };
}

describe('a session that only its own page can use', () => {
  let server;
  let browser;
  let context;
  let page;
  let operations;

  before(async () => {
    assert.ok(bin, 'PANELAUTH_BIN must name the panelauth binary');
    mkdirSync(artifacts, { recursive: true });
    server = await startServe(bin, path.join(artifacts, 'serve-e2e-session.log'));
    browser = await chromium.launch(CHROMIUM);
    context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'en-US' });
    page = await context.newPage();
    await page.goto(server.loginUrl);
    await page.locator('#catalogue .card').first().waitFor();
    operations = await page.evaluate(async () => (await (await fetch('/api/session',
      { headers: { 'X-CSRF-Token': localStorage.getItem('panelauth.csrf') } })).json()).operations);
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    await server?.stop();
  });

  test('the login leaves no token in the address, and a reload and a new tab keep the session', async () => {
    assert.equal(page.url(), server.origin + '/');
    assert.ok(operations.includes('get_credits'));
    await page.reload();
    await page.locator('#catalogue .card').first().waitFor();
    const tab = await context.newPage();
    await tab.goto(server.origin + '/');
    await tab.locator('#catalogue .card').first().waitFor();
    assert.equal(await tab.isHidden('#login-view'), true);
    await tab.close();
  });

  test('a page of another port gets the cookie and nothing that works with it', async () => {
    const hostile = hostileServer();
    hostile.server.listen(0, '127.0.0.1');
    await once(hostile.server, 'listening');
    const elsewhere = `http://127.0.0.1:${hostile.server.address().port}/`;
    try {
      const visit = await context.newPage();
      await visit.goto(elsewhere);
      await visit.waitForFunction(() => true);
      for (let i = 0; i < 50 && hostile.reports.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
      await visit.close();

      // The threat is real in this browser: the cookie went to the other port.
      const withCookie = hostile.received.filter((r) => /panelauth_sid=/.test(r.headers.cookie || ''));
      assert.ok(withCookie.length >= 2, `the other port received the cookie: ${JSON.stringify(hostile.received)}`);
      assert.deepEqual(hostile.reports, [{ csrf: null, cookie: '' }], 'its page reads neither the token nor the cookie');

      // Everything the browser sent it, replayed to serve, with every token
      // it could think of: what it received, the cookie's own value, none.
      const sid = /panelauth_sid=([^;]+)/.exec(withCookie[0].headers.cookie)[1];
      const answers = [];
      for (const { headers } of withCookie) {
        const sent = { ...headers };
        delete sent.host;
        delete sent.origin;
        delete sent['content-length'];
        for (const token of [undefined, '', sid, headers['x-csrf-token']]) {
          const h = token === undefined ? sent : { ...sent, 'x-csrf-token': token };
          const session = await toServe(server.origin, 'GET', '/api/session', h);
          answers.push({ route: '/api/session', ...session });
          assert.ok(!/csrf/.test(session.body), `no token handed to a bare cookie: ${session.body}`);
          for (const name of operations) answers.push({ route: name, ...(await toServe(server.origin, 'POST', '/api/op/' + name, h)) });
          answers.push({ route: '/api/logout', ...(await toServe(server.origin, 'POST', '/api/logout', h)) });
        }
      }
      const allowed = answers.filter((a) => a.status !== 401 && a.status !== 403);
      assert.deepEqual(allowed.map((a) => `${a.route} ${a.status}`), []);
      assert.ok(answers.length > operations.length * 4);
    } finally {
      hostile.server.close();
    }

    // The operator's page is still logged in and works.
    await page.reload();
    await page.locator('#catalogue .card').first().waitFor();
    await page.click('#tab-btn-account');
    assert.equal(await page.isHidden('#login-view'), true);
  });

  test('logging out ends the session for every tab and forgets the token', async () => {
    await page.click('#logout');
    await page.locator('#login-view').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('panelauth.csrf')), null);
    await page.reload();
    await page.locator('#login-view').waitFor();
  });
});
