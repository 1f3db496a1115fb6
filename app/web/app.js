// The store page: talks to panelauth serve's web API, one operation per call.
'use strict';

const POLL_MS = 2000;
const state = { csrf: null, catalogue: [], owned: new Set(), payment: null };

// ---- Small helpers ----

const $ = (id) => document.getElementById(id);

// Builds an element; text is always set as text, never parsed as markup.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const money = (v) => (typeof v === 'number' ? '¥' + v.toFixed(2).replace(/\.00$/, '') : '¥' + v);
const pad = (n) => String(n).padStart(2, '0');

function formatTime(unix) {
  if (!unix) return '—';
  const d = new Date(unix * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function periodName(cycle) {
  const m = Number(cycle);
  if (m === 1) return '1 month';
  if (m === 12) return '1 year';
  if (m > 12 && m % 12 === 0) return `${m / 12} years`;
  return `${m} months`;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The message of a status result that says no, if the answer is one.
function refusal(answer) {
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && answer.status === false) {
    return answer.msg ? String(answer.msg) : 'The cloud refused without saying why.';
  }
  return null;
}

function placeholder(target, text, kind = 'placeholder') {
  target.replaceChildren(el('p', { class: kind, text }));
}

// ---- The banner ----

let bannerTimer = null;
function showBanner(text, kind = 'error') {
  $('banner-text').textContent = text;
  $('banner').className = 'banner banner-' + kind;
  $('banner').hidden = false;
  clearTimeout(bannerTimer);
  // Good news fades; an error stays until it is dismissed.
  if (kind === 'info') bannerTimer = setTimeout(() => { $('banner').hidden = true; }, 8000);
}
$('banner-close').addEventListener('click', () => { $('banner').hidden = true; });

// ---- The web API ----

class ApiError extends Error {}

async function request(path, options) {
  let response;
  try {
    response = await fetch(path, { credentials: 'same-origin', ...options });
  } catch (e) {
    throw new ApiError('The server cannot be reached (' + e.message + ').');
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(`The server answered ${response.status} without a readable body.`);
  }
  if (response.status === 401) {
    showLogin('Your session has ended: log in again.');
    throw new ApiError(body && body.error ? body.error : 'Not logged in.');
  }
  if (!response.ok) throw new ApiError(body && body.error ? body.error : `The server answered ${response.status}.`);
  return body;
}

// Calls one store operation with its request parameters.
function op(name, fields = {}) {
  const form = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) form.append(key, String(value));
  return request('/api/op/' + name, { method: 'POST', headers: { 'X-CSRF-Token': state.csrf || '' }, body: form });
}

// ---- Log in and out ----

function showLogin(message) {
  stopPayment();
  $('app-view').hidden = true;
  $('topbar-account').hidden = true;
  $('login-view').hidden = false;
  $('login-message').textContent = message || '';
}

async function start() {
  let session;
  try {
    const response = await fetch('/api/session', { credentials: 'same-origin' });
    if (response.status === 401) return showLogin('');
    session = await response.json();
    if (!response.ok) throw new Error(session.error || `HTTP ${response.status}`);
  } catch (e) {
    showLogin('The server cannot be reached: ' + e.message);
    return;
  }
  state.csrf = session.csrf;
  $('sandbox-badge').hidden = !session.sandbox;
  $('login-view').hidden = true;
  $('app-view').hidden = false;
  $('topbar-account').hidden = false;
  loadCatalogue();
  loadCredits();
}

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new URLSearchParams({ token: $('login-token').value.trim() });
  const response = await fetch('/api/login', { method: 'POST', body: form, credentials: 'same-origin' });
  if (!response.ok) {
    $('login-message').textContent = 'That token is not valid.';
    return;
  }
  $('login-token').value = '';
  start();
});

$('logout').addEventListener('click', async () => {
  try {
    await request('/api/logout', { method: 'POST', headers: { 'X-CSRF-Token': state.csrf || '' } });
  } catch (e) {
    showBanner(e.message);
  }
  state.csrf = null;
  showLogin('You are logged out.');
});

// ---- Tabs ----

const loaders = {
  store: () => {}, purchased: () => loadPurchased(), coupons: () => loadCoupons(),
  suites: () => loadSuites(), account: () => loadAccount(),
};

function showTab(name) {
  for (const button of document.querySelectorAll('.tab-button')) {
    button.classList.toggle('active', button.dataset.tab === name);
    button.setAttribute('aria-selected', button.dataset.tab === name ? 'true' : 'false');
  }
  for (const panel of document.querySelectorAll('.tab-panel')) panel.hidden = panel.id !== 'tab-' + name;
  loaders[name]();
}
for (const button of document.querySelectorAll('.tab-button')) {
  button.addEventListener('click', () => showTab(button.dataset.tab));
}

// ---- The catalogue ----

function lowestMonthly(prices) {
  let best = null;
  for (const [cycle, price] of Object.entries(prices || {})) {
    const monthly = Number(price) / Number(cycle);
    if (Number.isFinite(monthly) && (best === null || monthly < best)) best = monthly;
  }
  return best;
}

async function loadCatalogue() {
  const target = $('catalogue');
  placeholder(target, 'Loading the catalogue…');
  try {
    const answer = await op('get_business_plugin');
    const no = refusal(answer);
    if (no) return placeholder(target, 'The catalogue is not available: ' + no, 'message error');
    if (!Array.isArray(answer)) return placeholder(target, 'The cloud gave no catalogue. Try again later.', 'message error');
    state.catalogue = answer;
    renderCatalogue();
    loadOwned();
  } catch (e) {
    placeholder(target, 'The catalogue could not be loaded: ' + e.message, 'message error');
  }
}

function renderCatalogue() {
  const query = $('search').value.trim().toLowerCase();
  const shown = state.catalogue.filter((p) =>
    !query || [p.title, p.name, p.ps].some((text) => String(text || '').toLowerCase().includes(query)));
  $('store-count').textContent = `${shown.length} of ${state.catalogue.length} plugins`;
  if (shown.length === 0) return placeholder($('catalogue'), 'No plugin matches your search.');
  $('catalogue').replaceChildren(...shown.map((p) => {
    const monthly = lowestMonthly(p.price);
    return el('article', { class: 'card', dataset: { pid: String(p.id) } },
      el('div', { class: 'card-head' },
        el('h3', { text: p.title || p.name }),
        el('span', {},
          state.owned.has(String(p.id)) ? el('span', { class: 'badge badge-ok', text: 'purchased' }) : null,
          p.is_coupon ? el('span', { class: 'badge badge-accent', text: 'coupons' }) : null)),
      el('p', { class: 'mono muted', text: p.name }),
      el('p', { class: 'card-text', text: p.ps || '' }),
      el('div', { class: 'card-foot' },
        el('span', { class: 'price', text: monthly === null ? '' : `from ${money(Math.round(monthly * 100) / 100)}/month` }),
        el('button', { class: 'btn btn-primary', type: 'button', text: 'Buy…', onclick: () => openPlugin(p) })));
  }));
}
$('search').addEventListener('input', renderCatalogue);

// Marks the plugins the account holds; the store works without it.
function markOwned(list) {
  state.owned = new Set(Array.isArray(list) ? list.map((p) => String(p.pid)) : []);
  if (state.catalogue.length) renderCatalogue();
}

async function loadOwned() {
  try {
    markOwned(await op('get_plugin_list'));
  } catch {
    markOwned([]);
  }
}

// ---- One plugin: price, period, buying ----

async function openPlugin(plugin) {
  stopPayment();
  state.plugin = plugin;
  $('plugin-title').textContent = plugin.title || plugin.name;
  $('plugin-ps').textContent = plugin.ps || '';
  $('plugin-message').textContent = '';
  $('plugin-message').className = 'message';
  $('plugin-offer').hidden = false;
  $('payment').hidden = true;
  $('buy').disabled = true;
  placeholder($('price-box'), 'Loading the price…');
  renderCycles(plugin.price);
  $('plugin-dialog').showModal();
  try {
    const answer = await op('get_plugin_price', { pid: plugin.id });
    const no = refusal(answer);
    if (no) return placeholder($('price-box'), no, 'message error');
    if (!answer) return placeholder($('price-box'), 'The cloud gave no price. Try again later.', 'message error');
    renderPrice(answer);
    if (answer.price && typeof answer.price === 'object' && Object.keys(plugin.price || {}).length === 0) {
      renderCycles(answer.price);
    }
  } catch (e) {
    placeholder($('price-box'), 'The price could not be loaded: ' + e.message, 'message error');
  }
}

function renderPrice(answer) {
  const rows = Array.isArray(answer.discount) ? answer.discount : [];
  const table = el('table', { class: 'table' },
    el('thead', {}, el('tr', {}, ['Period', 'Price', 'Regular', 'Discount'].map((h) => el('th', { text: h })))),
    el('tbody', {}, rows.map((d) => el('tr', {},
      el('td', { text: periodName(d.cycle) }),
      el('td', { class: 'price', text: money(d.price) }),
      el('td', { class: 'muted strike', text: d.original_price && d.original_price !== d.price ? money(d.original_price) : '' }),
      el('td', { text: d.discount && d.discount < 1 ? `${Math.round((1 - d.discount) * 100)}% off` : '' })))));
  const offers = Array.isArray(answer.is_coupon) ? answer.is_coupon : [];
  $('price-box').replaceChildren(
    rows.length ? table : el('p', { class: 'muted', text: 'No period prices were given.' }),
    offers.length ? el('div', { class: 'offers' }, el('span', { class: 'muted', text: 'Coupon offers: ' }),
      offers.map((c) => el('span', { class: 'badge badge-accent', text: `${c.name} (−${money(c.val)})` }))) : null);
}

function renderCycles(prices) {
  const entries = Object.entries(prices || {}).sort((a, b) => Number(a[0]) - Number(b[0]));
  if (entries.length === 0) {
    placeholder($('cycles'), 'This plugin offers no purchase period.', 'message error');
    $('buy').disabled = true;
    return;
  }
  $('cycles').replaceChildren(...entries.map(([cycle, price], index) =>
    el('label', { class: 'cycle' },
      el('input', Object.assign({ type: 'radio', name: 'cycle', value: cycle }, index === 0 ? { checked: '' } : {})),
      el('span', { text: periodName(cycle) }), el('b', { text: money(price) }))));
  $('buy').disabled = false;
}

$('plugin-close').addEventListener('click', () => $('plugin-dialog').close());
$('plugin-dialog').addEventListener('close', () => stopPayment());

$('buy').addEventListener('click', async () => {
  const chosen = document.querySelector('input[name="cycle"]:checked');
  if (!chosen || !state.plugin) return;
  $('buy').disabled = true;
  $('plugin-message').textContent = 'Creating the order…';
  try {
    const answer = await op('get_buy_code', { pid: state.plugin.id, cycle: chosen.value });
    const no = refusal(answer);
    if (no) throw new ApiError(no);
    if (!answer || !answer.data || !answer.oid) throw new ApiError('The cloud gave no payment code.');
    $('plugin-message').textContent = '';
    startPayment(answer);
  } catch (e) {
    $('plugin-message').textContent = 'The order could not be made: ' + e.message;
    $('plugin-message').className = 'message error';
    $('buy').disabled = false;
  }
});

// ---- Waiting for a payment ----

function startPayment(order) {
  const payment = { oid: String(order.oid), expire: Number(order.expire) || 0, polls: 0, done: false, timer: null };
  payment.total = Math.max(1, payment.expire - Date.now() / 1000);
  state.payment = payment;
  $('plugin-offer').hidden = true;
  $('payment').hidden = false;
  $('pay-done').hidden = true;
  $('pay-cancel').hidden = false;
  $('pay-qr').src = '/api/qr?text=' + encodeURIComponent(order.data);
  $('pay-price').textContent = order.price !== undefined ? money(order.price) : '';
  $('pay-cycle').textContent = order.cycle !== undefined ? periodName(order.cycle) : '';
  $('pay-oid').textContent = payment.oid;
  setPayStatus('Scan the code to pay. Waiting for the payment…', 'waiting');
  tick(payment);
  payment.timer = setInterval(() => tick(payment), 1000);
  pollPayment(payment);
}

function tick(payment) {
  const left = Math.max(0, Math.round(payment.expire - Date.now() / 1000));
  $('pay-countdown').textContent = `${Math.floor(left / 60)}:${pad(left % 60)}`;
  $('pay-time').value = Math.round((left / payment.total) * 100);
  if (left === 0 && !payment.done) finishPayment(payment, 'expired');
}

function setPayStatus(text, kind) {
  $('pay-status').textContent = text;
  $('pay-status').className = 'pay-status pay-' + kind;
}

// One check at a time: the next starts only after the previous answered.
async function pollPayment(payment) {
  while (!payment.done) {
    await sleep(POLL_MS);
    if (payment.done) return;
    payment.polls += 1;
    try {
      const answer = await op('check_pay_status', { id: payment.oid });
      if (payment.done) return;
      if (answer && (answer.status === true || answer.status === 1)) {
        finishPayment(payment, 'paid');
        return;
      }
      const why = answer && answer.msg ? answer.msg : 'no answer';
      setPayStatus(`Not paid yet (${why}). Checked ${payment.polls} time${payment.polls === 1 ? '' : 's'}, every 2 s…`, 'waiting');
    } catch (e) {
      if (payment.done) return;
      setPayStatus(`Check ${payment.polls} failed: ${e.message} Trying again…`, 'error');
    }
  }
}

function finishPayment(payment, how) {
  payment.done = true;
  clearInterval(payment.timer);
  $('pay-cancel').hidden = true;
  if (how === 'paid') {
    setPayStatus(`Payment received after ${payment.polls} check${payment.polls === 1 ? '' : 's'}. The plugin is yours.`, 'paid');
    $('pay-done').hidden = false;
    $('pay-time').value = 100;
    loadPurchased();
    loadCredits();
  } else if (how === 'expired') {
    setPayStatus('The payment code has expired. Close this and buy again.', 'error');
  } else {
    setPayStatus('Cancelled. No further checks are made.', 'error');
  }
}

function stopPayment() {
  if (state.payment && !state.payment.done) finishPayment(state.payment, 'cancelled');
}

$('pay-cancel').addEventListener('click', stopPayment);
$('pay-done').addEventListener('click', () => {
  $('plugin-dialog').close();
  showTab('purchased');
});

// ---- Purchased plugins ----

async function loadPurchased() {
  const target = $('purchased');
  placeholder(target, 'Loading…');
  try {
    const answer = await op('get_plugin_list');
    const no = refusal(answer);
    if (no) return placeholder(target, no, 'message error');
    markOwned(answer);
    if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, 'No purchased plugins to show yet.');
    const now = Date.now() / 1000;
    target.replaceChildren(el('table', { class: 'table', id: 'purchased-table' },
      el('thead', {}, el('tr', {}, ['Plugin', 'Name', 'Bought', 'Valid until', 'State'].map((h) => el('th', { text: h })))),
      el('tbody', {}, answer.map((p) => el('tr', { dataset: { pid: String(p.pid) } },
        el('td', { text: p.title || p.name || p.pid }),
        el('td', { class: 'mono', text: p.name || '' }),
        el('td', { text: formatTime(p.buy_time) }),
        el('td', { text: formatTime(p.endtime) }),
        el('td', {}, el('span', {
          class: 'badge ' + (p.endtime > now ? 'badge-ok' : 'badge-muted'),
          text: p.endtime > now ? 'active' : 'expired',
        })))))));
  } catch (e) {
    placeholder(target, 'The purchased plugins could not be loaded: ' + e.message, 'message error');
  }
}
$('refresh-purchased').addEventListener('click', loadPurchased);

// ---- Coupon offers ----

function tomorrow() {
  const d = new Date();
  d.setDate(d.getDate() + 1);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

async function loadCoupons() {
  const target = $('coupon-offers');
  placeholder(target, 'Loading…');
  const dateInput = $('hide-until-date');
  dateInput.min = tomorrow();
  if (!dateInput.value) {
    const week = new Date(Date.now() + 7 * 86400000);
    dateInput.value = `${week.getFullYear()}-${pad(week.getMonth() + 1)}-${pad(week.getDate())}`;
  }
  try {
    if (Number(await op('get_ignore_time')) === 1) {
      target.replaceChildren(el('div', { class: 'panel panel-note' },
        el('p', { text: 'Coupon offers are hidden.' }),
        el('button', { class: 'btn', type: 'button', text: 'Show offers again', onclick: () => hideCoupons(0) })));
      return;
    }
    const answer = await op('get_coupon_list');
    const no = refusal(answer);
    if (no) return placeholder(target, no, 'message error');
    if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, 'There are no coupon offers right now.');
    target.replaceChildren(el('div', { class: 'grid' }, answer.map((c) => el('article', { class: 'card coupon' },
      el('div', { class: 'coupon-value', text: money(c.val) }),
      el('h3', { text: c.name }),
      el('p', { class: 'muted', text: c.condition ? `on orders from ${money(c.condition)}` : 'on any order' }),
      el('p', { class: 'muted', text: Array.isArray(c.pids) && c.pids.length ? `for ${c.pids.length} plugin(s)` : 'for every plugin' }),
      c.received ? el('span', { class: 'badge badge-ok', text: 'claimed' }) : null))));
  } catch (e) {
    placeholder(target, 'The coupon offers could not be loaded: ' + e.message, 'message error');
  }
}

async function hideCoupons(limitTime) {
  try {
    const answer = await op('ignore_coupon_time', { limit_time: limitTime });
    const no = refusal(answer);
    if (no) showBanner(no);
    else if (answer && answer.msg) showBanner(answer.msg, 'info');
  } catch (e) {
    showBanner('The coupon offers could not be hidden: ' + e.message);
  }
  loadCoupons();
}

$('hide-forever').addEventListener('click', () => hideCoupons(-100));
$('hide-until').addEventListener('click', () => {
  const value = $('hide-until-date').value;
  if (!value) return showBanner('Choose a date first.');
  // Midnight at the start of the chosen day, local time, in Unix seconds.
  const [y, m, d] = value.split('-').map(Number);
  hideCoupons(Math.floor(new Date(y, m - 1, d).getTime() / 1000));
});

$('claim-coupons').addEventListener('click', async () => {
  try {
    const answer = await op('get_apply_copon');
    const no = refusal(answer);
    showBanner(no || (answer && answer.msg) || 'Done.', no ? 'error' : 'info');
  } catch (e) {
    showBanner('The offers could not be claimed: ' + e.message);
  }
  loadCoupons();
});

// ---- Suites ----

async function loadSuites() {
  const target = $('suites');
  placeholder(target, 'Loading…');
  try {
    const answer = await op('get_suite_list');
    const no = refusal(answer);
    if (no) return placeholder(target, no, 'message error');
    if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, 'No suites are on sale.');
    target.replaceChildren(...answer.map((s) => el('article', { class: 'card' },
      el('h3', { text: s.name }),
      el('p', { class: 'card-text', text: s.ps || '' }),
      el('ul', { class: 'suite-plugins' }, (s.plugins || []).map((p) => el('li', { text: p.title || p.name }))),
      el('div', { class: 'suite-prices' }, Object.entries(s.price || {}).map(([cycle, price]) =>
        el('span', { class: 'chip' }, periodName(cycle) + ' ', el('b', { text: money(price) })))))));
  } catch (e) {
    placeholder(target, 'The suites could not be loaded: ' + e.message, 'message error');
  }
}

// ---- The account ----

async function loadCredits() {
  try {
    const answer = await op('get_credits');
    const no = refusal(answer);
    const credits = answer && answer.data && answer.data.credits !== undefined ? String(answer.data.credits) : null;
    $('credits-top').textContent = credits ?? '—';
    $('credits').textContent = credits ?? (no || 'The cloud gave no answer.');
  } catch (e) {
    $('credits-top').textContent = '—';
    $('credits').textContent = 'Not available: ' + e.message;
  }
}

async function loadUnbindCount() {
  try {
    const answer = await op('rest_unbind_count');
    const no = refusal(answer);
    const count = answer && answer.data ? answer.data.rest_unbind_count : undefined;
    $('unbind-count').textContent = count !== undefined ? String(count) : (no || 'no answer');
  } catch (e) {
    $('unbind-count').textContent = 'not available (' + e.message + ')';
  }
}

async function loadMyCoupons() {
  const target = $('my-coupons');
  try {
    const answer = await op('get_coupons');
    const no = refusal(answer);
    if (no) return placeholder(target, no, 'message error');
    const list = answer && Array.isArray(answer.data) ? answer.data : [];
    if (list.length === 0) return placeholder(target, 'You hold no coupons.');
    target.replaceChildren(el('ul', { class: 'plain-list' }, list.map((c) => el('li', {},
      el('b', { text: money(c.val) }), ' ', c.name,
      c.used ? el('span', { class: 'badge badge-muted', text: 'used' }) : null))));
  } catch (e) {
    placeholder(target, 'Your coupons could not be loaded: ' + e.message, 'message error');
  }
}

function loadAccount() {
  loadCredits();
  loadUnbindCount();
  loadMyCoupons();
}

$('unbind').addEventListener('click', () => $('confirm-dialog').showModal());
$('confirm-no').addEventListener('click', () => $('confirm-dialog').close());
$('confirm-yes').addEventListener('click', async () => {
  $('confirm-dialog').close();
  const message = $('unbind-message');
  message.textContent = 'Unbinding…';
  message.className = 'message';
  try {
    const answer = await op('unbind_authorization');
    const no = refusal(answer);
    if (!answer) throw new ApiError('The cloud gave no answer.');
    message.textContent = no || answer.msg || 'Done.';
    message.className = no ? 'message error' : 'message ok';
  } catch (e) {
    message.textContent = 'Unbinding failed: ' + e.message;
    message.className = 'message error';
  }
  loadUnbindCount();
});

start();
