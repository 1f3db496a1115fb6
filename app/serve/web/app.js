// The store page: logging in and out, the language switch, the tabs, the start.
// The views are in their own files (store.js, purchased.js, coupons.js, suites.js,
// account.js); what they share is in core.js and pay.js.
'use strict';

// ---- Language ----

$('lang-switch').addEventListener('click', () => {
  setLang(LANG === 'zh' ? 'en' : 'zh');
  if (!$('login-view').hidden) {
    renderLoginMessage();
    return;
  }
  renderNotices();
  relabelDialog();
  renderCatalogue();
  loadCredits();
  if (state.tab !== 'store') loaders[state.tab]();
});

// ---- What serve found wrong at start ----
// The placeholder cloud address, a missing or unusable account record: the
// store cannot work, and the page says so before any view fails.

function renderNotices() {
  const box = $('notices');
  box.hidden = state.notices.length === 0;
  box.replaceChildren(...state.notices.map((n) => el('div', { class: 'banner banner-warn notice', dataset: { kind: n.kind } },
    el('p', {}, t('notice.' + n.kind), ' ', el('code', { text: String(n.detail) })),
    el('p', { text: t('notice.' + n.kind + '.fix') }),
    doctorHint())));
}

// ---- Log in and out ----

function renderLoginMessage() {
  const m = state.loginMessage;
  $('login-message').textContent = m ? t(m.key, m.values) : '';
}

function showLogin(key, values) {
  // The payment is left to be followed again after the next login.
  pausePayment();
  $('app-view').hidden = true;
  $('notices').hidden = true;
  $('topbar-account').hidden = true;
  $('login-view').hidden = false;
  state.loginMessage = key ? { key, values } : null;
  renderLoginMessage();
}

// The login URL leads here with the anti-forgery token in the fragment: it
// is kept, and taken out of the address bar and the history.
function takeCsrfFromAddress() {
  const found = /^#csrf=([0-9a-f]+)$/.exec(location.hash);
  if (!found) return;
  keepCsrf(found[1]);
  history.replaceState(null, '', location.pathname + location.search);
}

async function start() {
  takeCsrfFromAddress();
  let session;
  try {
    const response = await fetch('/api/session', { credentials: 'same-origin', headers: { 'X-CSRF-Token': csrfToken() } });
    if (response.status === 401 || response.status === 403) {
      keepCsrf(null);
      return showLogin(null);
    }
    session = await response.json();
    if (!response.ok) throw new Error(session.error || `HTTP ${response.status}`);
  } catch (e) {
    showLogin('login.unreachable', { reason: e.message });
    return;
  }
  state.notices = Array.isArray(session.notices) ? session.notices.filter((n) => n && n.kind) : [];
  renderNotices();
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
  let answer = null;
  try { answer = await response.json(); } catch { /* judged by the status */ }
  if (!response.ok || !answer || !answer.csrf) {
    state.loginMessage = { key: 'login.invalid' };
    renderLoginMessage();
    return;
  }
  keepCsrf(answer.csrf);
  $('login-token').value = '';
  start();
});

$('logout').addEventListener('click', async () => {
  try {
    await request('/api/logout', { method: 'POST' });
  } catch (e) {
    showBanner(e.message);
  }
  keepCsrf(null);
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


start();
