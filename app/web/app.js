// The store page: talks to panelauth serve's web API, one operation per call.
// Its own texts come from i18n.js (t()); texts of the cloud are shown as they come.
'use strict';

const POLL_MS = 2000;
const PAY_KEY = 'panelauth.payment';
const state = {
  csrf: null, catalogue: [], catalogueFail: null, owned: new Set(), payment: null, tab: 'store',
  loginMessage: null, leaving: false,
};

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
  if (m === 1) return t('period.month');
  if (m === 12) return t('period.year');
  if (m > 12 && m % 12 === 0) return t('period.years', { n: m / 12 });
  return t('period.months', { n: m });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The message of a status result that says no, if the answer is one.
function refusal(answer) {
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && answer.status === false) {
    return answer.msg ? String(answer.msg) : t('err.nosaid');
  }
  return null;
}

function placeholder(target, text, kind = 'placeholder') {
  target.replaceChildren(el('p', { class: kind, text }));
}

// ---- Failures ----
// The module's own words (shown as they are) for a cloud that gave no answer;
// some operations report it this way instead of null.
const CONNECT_FAILED = '连接服务器失败!';
const noAnswer = (answer) => answer === null || answer === undefined ||
  (typeof answer === 'object' && answer.status === false && answer.msg === CONNECT_FAILED);

// A view that shows nothing must say whether there is nothing (an empty answer)
// or whether no usable answer came; the kinds:
//   failed      the cloud or the module said no, with its reason
//   noanswer    the module got no answer from the cloud
//   server      serve answered with an error status
//   unreachable serve itself could not be reached

function doctorHint() {
  const [before, after] = t('fail.doctor').split('{cmd}');
  return el('p', { class: 'doctor' }, before, el('code', { text: 'panelauth doctor' }), after || '');
}

function failureNode(whatKey, fail) {
  return el('div', { class: 'message error failure', dataset: { kind: fail.kind } },
    el('p', { text: t('fail.' + fail.kind, { what: t(whatKey) }) }),
    fail.reason ? el('p', { class: 'reason', text: t('fail.reason', { reason: fail.reason }) }) : null,
    doctorHint());
}

function failureText(whatKey, fail) {
  return [t('fail.' + fail.kind, { what: t(whatKey) }), fail.reason ? t('fail.reason', { reason: fail.reason }) : '',
    t('fail.doctor', { cmd: 'panelauth doctor' })].filter(Boolean).join(' ');
}

// Some operations give the same answer for "none" and for "the cloud did not
// answer" (the purchased list: null; the coupon offers: []). A second question
// that always goes to the cloud tells the two apart.
async function cloudSilent() {
  const { answer, fail } = await ask('get_credits');
  if (fail) return fail;
  return answer && answer.data ? null : { kind: 'noanswer' };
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

class ApiError extends Error {
  constructor(message, kind) {
    super(message);
    this.kind = kind;
  }
}

async function request(path, options) {
  let response;
  try {
    response = await fetch(path, { credentials: 'same-origin', ...options });
  } catch (e) {
    throw new ApiError(t('err.network', { reason: e.message }), 'unreachable');
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(t('err.body', { status: response.status }), 'server');
  }
  if (response.status === 401) {
    showLogin('login.ended');
    throw new ApiError(body && body.error ? body.error : t('login.ended'), 'server');
  }
  if (!response.ok) throw new ApiError(body && body.error ? body.error : t('err.status', { status: response.status }), 'server');
  return body;
}

// Calls one store operation with its request parameters.
function op(name, fields = {}) {
  const form = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) form.append(key, String(value));
  return request('/api/op/' + name, { method: 'POST', headers: { 'X-CSRF-Token': state.csrf || '' }, body: form });
}

// One operation's outcome: { answer } when there is one to show (maybe empty),
// otherwise { fail: { kind, reason } }.
async function ask(name, fields) {
  try {
    const answer = await op(name, fields);
    if (answer === null || answer === undefined) return { fail: { kind: 'noanswer' } };
    const no = refusal(answer);
    if (no !== null) return { fail: { kind: noAnswer(answer) ? 'noanswer' : 'failed', reason: no } };
    return { answer };
  } catch (e) {
    return { fail: { kind: e.kind || 'server', reason: e.message } };
  }
}

// ---- Language ----

$('lang-switch').addEventListener('click', () => {
  setLang(LANG === 'zh' ? 'en' : 'zh');
  if (!$('login-view').hidden) {
    renderLoginMessage();
    return;
  }
  renderCatalogue();
  loadCredits();
  if (state.tab !== 'store') loaders[state.tab]();
});

// ---- Log in and out ----

function renderLoginMessage() {
  const m = state.loginMessage;
  $('login-message').textContent = m ? t(m.key, m.values) : '';
}

function showLogin(key, values) {
  // The payment is left to be followed again after the next login.
  pausePayment();
  $('app-view').hidden = true;
  $('topbar-account').hidden = true;
  $('login-view').hidden = false;
  state.loginMessage = key ? { key, values } : null;
  renderLoginMessage();
}

async function start() {
  let session;
  try {
    const response = await fetch('/api/session', { credentials: 'same-origin' });
    if (response.status === 401) return showLogin(null);
    session = await response.json();
    if (!response.ok) throw new Error(session.error || `HTTP ${response.status}`);
  } catch (e) {
    showLogin('login.unreachable', { reason: e.message });
    return;
  }
  state.csrf = session.csrf;
  $('sandbox-badge').hidden = !session.sandbox;
  $('login-view').hidden = true;
  $('app-view').hidden = false;
  $('topbar-account').hidden = false;
  showTab('store');
  loadCatalogue();
  loadCredits();
  resumePayment();
}

$('login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new URLSearchParams({ token: $('login-token').value.trim() });
  let response;
  try {
    response = await fetch('/api/login', { method: 'POST', body: form, credentials: 'same-origin' });
  } catch (e) {
    state.loginMessage = { key: 'login.unreachable', values: { reason: e.message } };
    renderLoginMessage();
    return;
  }
  if (!response.ok) {
    state.loginMessage = { key: 'login.invalid' };
    renderLoginMessage();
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
  showLogin('login.out');
});

// ---- Tabs ----

const loaders = {
  store: () => {}, purchased: () => loadPurchased(), coupons: () => loadCoupons(),
  suites: () => loadSuites(), account: () => loadAccount(),
};

const tabButtons = () => [...document.querySelectorAll('.tab-button')];

function showTab(name) {
  state.tab = name;
  for (const button of tabButtons()) {
    const selected = button.dataset.tab === name;
    button.classList.toggle('active', selected);
    button.setAttribute('aria-selected', selected ? 'true' : 'false');
    // Only the selected tab is in the Tab order; the arrows move between them.
    button.tabIndex = selected ? 0 : -1;
  }
  for (const panel of document.querySelectorAll('.tab-panel')) panel.hidden = panel.id !== 'tab-' + name;
  loaders[name]();
}
for (const button of tabButtons()) {
  button.addEventListener('click', () => showTab(button.dataset.tab));
  button.addEventListener('keydown', (event) => {
    const buttons = tabButtons();
    const at = buttons.indexOf(button);
    const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: buttons.length - 1 }[event.key];
    if (next === undefined) return;
    event.preventDefault();
    const target = buttons[(next + buttons.length) % buttons.length];
    target.focus();
    showTab(target.dataset.tab);
  });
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
  placeholder($('catalogue'), t('loading.catalogue'));
  const { answer, fail } = await ask('get_business_plugin');
  if (!fail && !Array.isArray(answer)) {
    state.catalogueFail = { kind: 'noanswer' };
  } else {
    state.catalogueFail = fail || null;
    state.catalogue = fail ? [] : answer;
  }
  renderCatalogue();
  if (!state.catalogueFail) loadOwned();
}

function renderCatalogue() {
  if (state.catalogueFail) {
    $('store-count').textContent = '';
    $('catalogue').replaceChildren(failureNode('what.catalogue', state.catalogueFail));
    return;
  }
  const query = $('search').value.trim().toLowerCase();
  const shown = state.catalogue.filter((p) =>
    !query || [p.title, p.name, p.ps].some((text) => String(text || '').toLowerCase().includes(query)));
  $('store-count').textContent = t('store.count', { shown: shown.length, total: state.catalogue.length });
  if (state.catalogue.length === 0) return placeholder($('catalogue'), t('store.empty'));
  if (shown.length === 0) return placeholder($('catalogue'), t('store.none'));
  $('catalogue').replaceChildren(...shown.map((p) => {
    const monthly = lowestMonthly(p.price);
    const title = p.title || p.name;
    return el('article', { class: 'card', dataset: { pid: String(p.id) } },
      el('div', { class: 'card-head' },
        el('h3', { text: title }),
        el('span', {},
          state.owned.has(String(p.id)) ? el('span', { class: 'badge badge-ok', text: t('badge.purchased') }) : null,
          p.is_coupon ? el('span', { class: 'badge badge-accent', text: t('badge.coupons') }) : null)),
      el('p', { class: 'mono muted', text: p.name }),
      el('p', { class: 'card-text', text: p.ps || '' }),
      el('div', { class: 'card-foot' },
        el('span', { class: 'price', text: monthly === null ? '' : t('from.month', { price: money(Math.round(monthly * 100) / 100) }) }),
        el('button', {
          class: 'btn btn-primary', type: 'button', text: t('buy.card'),
          'aria-label': t('buy.card.label', { title }), onclick: () => openPlugin(p),
        })));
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

function openDialog(plugin) {
  state.plugin = plugin;
  $('plugin-title').textContent = plugin.title || plugin.name;
  $('plugin-ps').textContent = plugin.ps || '';
  $('plugin-message').replaceChildren();
  $('plugin-message').className = 'message';
  if (!$('plugin-dialog').open) $('plugin-dialog').showModal();
}

async function openPlugin(plugin) {
  stopPayment();
  openDialog(plugin);
  $('plugin-offer').hidden = false;
  $('payment').hidden = true;
  $('buy').disabled = true;
  placeholder($('price-box'), t('loading.price'));
  renderCycles(plugin.price);
  const { answer, fail } = await ask('get_plugin_price', { pid: plugin.id });
  if (fail) return $('price-box').replaceChildren(failureNode('what.price', fail));
  renderPrice(answer);
  if (answer.price && typeof answer.price === 'object' && Object.keys(plugin.price || {}).length === 0) {
    renderCycles(answer.price);
  }
}

function renderPrice(answer) {
  const rows = Array.isArray(answer.discount) ? answer.discount : [];
  const table = el('table', { class: 'table' },
    el('thead', {}, el('tr', {}, ['th.period', 'th.price', 'th.regular', 'th.discount'].map((h) => el('th', { text: t(h) })))),
    el('tbody', {}, rows.map((d) => el('tr', {},
      el('td', { text: periodName(d.cycle) }),
      el('td', { class: 'price', text: money(d.price) }),
      el('td', { class: 'muted strike', text: d.original_price && d.original_price !== d.price ? money(d.original_price) : '' }),
      el('td', { text: d.discount && d.discount < 1 ? t('discount.off', { pct: Math.round((1 - d.discount) * 100) }) : '' })))));
  const offers = Array.isArray(answer.is_coupon) ? answer.is_coupon : [];
  $('price-box').replaceChildren(
    rows.length ? table : el('p', { class: 'muted', text: t('price.none') }),
    offers.length ? el('div', { class: 'offers' }, el('span', { class: 'muted', text: t('price.offers') }),
      offers.map((c) => el('span', { class: 'badge badge-accent', text: `${c.name} (−${money(c.val)})` }))) : null);
}

function labelBuy() {
  const chosen = document.querySelector('input[name="cycle"]:checked');
  const title = state.plugin ? state.plugin.title || state.plugin.name : '';
  $('buy').setAttribute('aria-label', chosen
    ? t('buy.label', { title, period: periodName(chosen.value) }) : t('buy.card.label', { title }));
}

function renderCycles(prices) {
  const entries = Object.entries(prices || {}).sort((a, b) => Number(a[0]) - Number(b[0]));
  if (entries.length === 0) {
    placeholder($('cycles'), t('cycles.none'), 'message error');
    $('buy').disabled = true;
    labelBuy();
    return;
  }
  $('cycles').replaceChildren(...entries.map(([cycle, price], index) =>
    el('label', { class: 'cycle' },
      el('input', Object.assign({ type: 'radio', name: 'cycle', value: cycle, onchange: labelBuy }, index === 0 ? { checked: '' } : {})),
      el('span', { text: periodName(cycle) }), el('b', { text: money(price) }))));
  $('buy').disabled = false;
  labelBuy();
}

$('plugin-close').addEventListener('click', () => $('plugin-dialog').close());
// A dialog closed by the user ends the payment; one closed by leaving the page does not.
$('plugin-dialog').addEventListener('close', () => { if (!state.leaving) stopPayment(); });
window.addEventListener('pagehide', () => { state.leaving = true; });

$('buy').addEventListener('click', async () => {
  const chosen = document.querySelector('input[name="cycle"]:checked');
  if (!chosen || !state.plugin) return;
  $('buy').disabled = true;
  $('plugin-message').className = 'message';
  $('plugin-message').textContent = t('order.making');
  let { answer, fail } = await ask('get_buy_code', { pid: state.plugin.id, cycle: chosen.value });
  if (!fail && (!answer.data || !answer.oid)) fail = { kind: 'noanswer', reason: t('order.nocode') };
  if (fail && fail.kind === 'noanswer' && !fail.reason) fail.reason = t('order.nocode');
  if (fail) {
    $('plugin-message').className = 'message error';
    $('plugin-message').replaceChildren(el('p', { text: t('order.failed') }),
      el('p', { text: t('fail.reason', { reason: fail.reason }) }), doctorHint());
    $('buy').disabled = false;
    return;
  }
  $('plugin-message').textContent = '';
  const p = state.plugin;
  startPayment({
    oid: String(answer.oid), code: String(answer.data), expire: Number(answer.expire) || 0,
    price: answer.price, cycle: answer.cycle,
    plugin: { id: p.id, title: p.title, name: p.name, ps: p.ps, price: p.price }, polls: 0,
  });
});

// ---- Waiting for a payment ----
// A payment in progress is kept in localStorage, so that a reload or a
// reopened tab follows it again until it is paid or expires.

function keepPayment(payment) {
  try { localStorage.setItem(PAY_KEY, JSON.stringify(payment.order)); } catch { /* followed in this page only */ }
}
function forgetPayment() {
  try { localStorage.removeItem(PAY_KEY); } catch { /* nothing kept */ }
}

function resumePayment() {
  let order = null;
  try { order = JSON.parse(localStorage.getItem(PAY_KEY) || 'null'); } catch { order = null; }
  if (!order || !order.oid || !order.plugin) return forgetPayment();
  if (order.expire && order.expire <= Date.now() / 1000) return forgetPayment();
  if (state.payment && !state.payment.done && state.payment.order.oid === order.oid) return;
  openDialog(order.plugin);
  startPayment(order, true);
}

// The payment link where the code cannot be scanned from this screen; only
// an https: URL becomes a link, anything else is shown as text.
function renderPayLink(order) {
  const box = $('pay-link');
  const phone = matchMedia('(max-width: 640px), (pointer: coarse)').matches;
  box.hidden = !phone;
  if (!phone) {
    box.replaceChildren();
    return false;
  }
  let url = null;
  try { url = new URL(order.code); } catch { url = null; }
  const title = order.plugin.title || order.plugin.name;
  if (url && url.protocol === 'https:') {
    box.replaceChildren(el('p', { class: 'muted', text: t('pay.phone') }),
      el('a', {
        id: 'pay-open', class: 'btn btn-primary', href: url.href, target: '_blank', rel: 'noopener noreferrer',
        'aria-label': t('pay.open.label', { title }), text: t('pay.open'),
      }));
  } else {
    box.replaceChildren(el('p', { class: 'muted', text: t('pay.plain') }),
      el('p', { id: 'pay-code', class: 'mono pay-code', text: order.code }));
  }
  return true;
}

function startPayment(order, resumed = false) {
  if (!order.total) order.total = Math.max(1, order.expire - Date.now() / 1000);
  const payment = { order, done: false, timer: null };
  state.payment = payment;
  keepPayment(payment);
  $('plugin-offer').hidden = true;
  $('payment').hidden = false;
  $('pay-done').hidden = true;
  $('pay-cancel').hidden = false;
  $('pay-qr').src = '/api/qr?text=' + encodeURIComponent(order.code);
  $('pay-price').textContent = order.price !== undefined ? money(order.price) : '';
  $('pay-cycle').textContent = order.cycle !== undefined ? periodName(order.cycle) : '';
  $('pay-oid').textContent = t('pay.order', { oid: order.oid });
  const waiting = renderPayLink(order) ? t('pay.wait') : t('pay.scan');
  setPayStatus(resumed ? t('pay.resumed') + ' ' + waiting : waiting, 'waiting');
  tick(payment);
  payment.timer = setInterval(() => tick(payment), 1000);
  pollPayment(payment);
}

function tick(payment) {
  const left = Math.max(0, Math.round(payment.order.expire - Date.now() / 1000));
  $('pay-countdown').textContent = `${Math.floor(left / 60)}:${pad(left % 60)}`;
  setBar(Math.round((left / payment.order.total) * 100));
  if (left === 0 && !payment.done) finishPayment(payment, 'expired');
}

function setBar(percent) {
  const value = Math.min(100, Math.max(0, percent));
  $('pay-time').setAttribute('aria-valuenow', String(value));
  $('pay-time').firstElementChild.style.width = value + '%';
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
    const n = ++payment.order.polls;
    keepPayment(payment);
    let answer;
    try {
      answer = await op('check_pay_status', { id: payment.order.oid });
    } catch (e) {
      if (!payment.done) setPayStatus(t('pay.checkfailed', { n, reason: e.message }), 'warning');
      continue;
    }
    if (payment.done) return;
    if (answer && (answer.status === true || answer.status === 1)) {
      finishPayment(payment, 'paid');
      return;
    }
    if (noAnswer(answer)) setPayStatus(t('pay.noanswer', { n }), 'warning');
    else setPayStatus(t('pay.notyet', { n, why: answer.msg ? String(answer.msg) : '—' }), 'waiting');
  }
}

function finishPayment(payment, how) {
  payment.done = true;
  clearInterval(payment.timer);
  if (how === 'paused') return;
  forgetPayment();
  $('pay-cancel').hidden = true;
  if (how === 'paid') {
    setPayStatus(t('pay.paid', { n: payment.order.polls }), 'paid');
    $('pay-done').hidden = false;
    setBar(100);
    loadPurchased();
    loadCredits();
  } else if (how === 'expired') {
    setPayStatus(t('pay.expired'), 'error');
  } else {
    setPayStatus(t('pay.cancelled'), 'error');
  }
}

function stopPayment() {
  if (state.payment && !state.payment.done) finishPayment(state.payment, 'cancelled');
}
function pausePayment() {
  if (state.payment && !state.payment.done) finishPayment(state.payment, 'paused');
  if ($('plugin-dialog').open) {
    state.leaving = true;
    $('plugin-dialog').close();
    state.leaving = false;
  }
}

$('pay-cancel').addEventListener('click', stopPayment);
$('pay-done').addEventListener('click', () => {
  $('plugin-dialog').close();
  showTab('purchased');
});

// ---- Purchased plugins ----

async function loadPurchased() {
  const target = $('purchased');
  placeholder(target, t('loading'));
  const { answer, fail } = await ask('get_plugin_list');
  const silent = fail && fail.kind === 'noanswer' && !fail.reason ? await cloudSilent() : fail;
  if (silent) return target.replaceChildren(failureNode('what.purchased', silent));
  markOwned(answer);
  if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, t('purchased.none'));
  const now = Date.now() / 1000;
  const heads = ['th.plugin', 'th.name', 'th.bought', 'th.until', 'th.state'].map((h) => t(h));
  // data-label names each cell where a phone shows the rows as stacked cards.
  const cell = (i, props, ...children) => el('td', { ...props, 'data-label': heads[i] }, ...children);
  target.replaceChildren(el('table', { class: 'table stack', id: 'purchased-table' },
    el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))),
    el('tbody', {}, answer.map((p) => el('tr', { dataset: { pid: String(p.pid) } },
      cell(0, { text: p.title || p.name || p.pid }),
      cell(1, { class: 'mono', text: p.name || '' }),
      cell(2, { text: formatTime(p.buy_time) }),
      cell(3, { text: formatTime(p.endtime) }),
      cell(4, {}, el('span', {
        class: 'badge ' + (p.endtime > now ? 'badge-ok' : 'badge-muted'),
        text: p.endtime > now ? t('badge.active') : t('badge.expired'),
      })))))));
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
  placeholder(target, t('loading'));
  const dateInput = $('hide-until-date');
  dateInput.min = tomorrow();
  if (!dateInput.value) {
    const week = new Date(Date.now() + 7 * 86400000);
    dateInput.value = `${week.getFullYear()}-${pad(week.getMonth() + 1)}-${pad(week.getDate())}`;
  }
  try {
    if (Number(await op('get_ignore_time')) === 1) {
      target.replaceChildren(el('div', { class: 'panel panel-note' },
        el('p', { text: t('coupons.hidden') }),
        el('button', { class: 'btn', type: 'button', text: t('coupons.show'), onclick: () => hideCoupons(0) })));
      return;
    }
  } catch {
    // Whether offers are hidden is unknown; the offers themselves say more.
  }
  const { answer, fail } = await ask('get_coupon_list');
  if (fail) return target.replaceChildren(failureNode('what.coupons', fail));
  if (!Array.isArray(answer) || answer.length === 0) {
    const silent = await cloudSilent();
    if (silent) return target.replaceChildren(failureNode('what.coupons', silent));
    return placeholder(target, t('coupons.none'));
  }
  target.replaceChildren(el('div', { class: 'grid' }, answer.map((c) => el('article', { class: 'card coupon' },
    el('div', { class: 'coupon-value', text: money(c.val) }),
    el('h3', { text: c.name }),
    el('p', { class: 'muted', text: c.condition ? t('coupon.min', { amount: money(c.condition) }) : t('coupon.any') }),
    el('p', { class: 'muted', text: Array.isArray(c.pids) && c.pids.length ? t('coupon.some', { n: c.pids.length }) : t('coupon.all') }),
    c.received ? el('span', { class: 'badge badge-ok', text: t('badge.claimed') }) : null))));
}

async function hideCoupons(limitTime) {
  const { answer, fail } = await ask('ignore_coupon_time', { limit_time: limitTime });
  if (fail) showBanner(failureText('what.hide', fail));
  else if (answer && answer.msg) showBanner(String(answer.msg), 'info');
  loadCoupons();
}

$('hide-forever').addEventListener('click', () => hideCoupons(-100));
$('hide-until').addEventListener('click', () => {
  const value = $('hide-until-date').value;
  if (!value) return showBanner(t('coupons.date.first'));
  // Midnight at the start of the chosen day, local time, in Unix seconds.
  const [y, m, d] = value.split('-').map(Number);
  hideCoupons(Math.floor(new Date(y, m - 1, d).getTime() / 1000));
});

$('claim-coupons').addEventListener('click', async () => {
  const { answer, fail } = await ask('get_apply_copon');
  if (fail) showBanner(failureText('what.claim', fail));
  else showBanner(answer && answer.msg ? String(answer.msg) : t('done'), 'info');
  loadCoupons();
});

// ---- Suites ----

async function loadSuites() {
  const target = $('suites');
  placeholder(target, t('loading'));
  const { answer, fail } = await ask('get_suite_list');
  if (fail) return target.replaceChildren(failureNode('what.suites', fail));
  if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, t('suites.none'));
  target.replaceChildren(...answer.map((s) => el('article', { class: 'card' },
    el('h3', { text: s.name }),
    el('p', { class: 'card-text', text: s.ps || '' }),
    el('ul', { class: 'suite-plugins' }, (s.plugins || []).map((p) => el('li', { text: p.title || p.name }))),
    el('div', { class: 'suite-prices' }, Object.entries(s.price || {}).map(([cycle, price]) =>
      el('span', { class: 'chip' }, periodName(cycle) + ' ', el('b', { text: money(price) })))))));
}

// ---- The account ----

async function loadCredits() {
  const { answer, fail } = await ask('get_credits');
  const credits = !fail && answer.data && answer.data.credits !== undefined ? String(answer.data.credits) : null;
  $('credits-top').textContent = credits ?? '—';
  $('credits-top').title = credits === null ? t('fail.short') : '';
  if (credits !== null) $('credits').textContent = credits;
  else $('credits').replaceChildren(failureNode('what.credits', fail || { kind: 'noanswer' }));
}

async function loadUnbindCount() {
  const { answer, fail } = await ask('rest_unbind_count');
  const count = !fail && answer.data ? answer.data.rest_unbind_count : undefined;
  $('unbind-count').textContent = count !== undefined ? String(count) : '—';
  if (count !== undefined) $('unbind-fail').replaceChildren();
  else $('unbind-fail').replaceChildren(failureNode('what.unbinds', fail || { kind: 'noanswer' }));
}

async function loadMyCoupons() {
  const target = $('my-coupons');
  placeholder(target, t('loading'));
  const { answer, fail } = await ask('get_coupons');
  if (fail) return target.replaceChildren(failureNode('what.mycoupons', fail));
  const list = Array.isArray(answer.data) ? answer.data : [];
  if (list.length === 0) return placeholder(target, t('account.coupons.none'));
  target.replaceChildren(el('ul', { class: 'plain-list' }, list.map((c) => el('li', {},
    el('b', { text: money(c.val) }), ' ', c.name,
    c.used ? el('span', { class: 'badge badge-muted', text: t('badge.used') }) : null))));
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
  message.textContent = t('unbinding');
  message.className = 'message';
  const { answer, fail } = await ask('unbind_authorization');
  if (fail) {
    message.textContent = [t('unbind.failed'), fail.reason ? t('fail.reason', { reason: fail.reason }) : '',
      t('fail.doctor', { cmd: 'panelauth doctor' })].filter(Boolean).join(' ');
    message.className = 'message error';
  } else {
    message.textContent = answer.msg ? String(answer.msg) : t('done');
    message.className = 'message ok';
  }
  loadUnbindCount();
});

start();
