// The store page: talks to panelauth serve's web API, one operation per call.
// Its own texts come from i18n.js (t()); texts of the cloud are shown as they come.
'use strict';

const POLL_MS = 2000;
const PAY_KEY = 'panelauth.payment';
const state = {
  csrf: null, catalogue: [], catalogueFail: null, owned: new Set(), payment: null, tab: 'store',
  loginMessage: null, leaving: false, notices: [], offer: null,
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

// serve says beside a result whether a cloud exchange of the call gave no
// usable answer, and when the stored copy the call read was written: an
// empty result is then "no answer", a full one a stored copy.
function callNotes(response) {
  const at = Number(response.headers.get('X-Stored-At'));
  return { cloudFailed: response.headers.get('X-Cloud-Answer') === 'none', storedAt: Number.isFinite(at) && at > 0 ? at : null };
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

// The anti-forgery token: handed to this page once, at login, and kept in
// this origin's storage, which a page of another port cannot read (the
// session cookie reaches every port of the host). Every request of the
// session sends it; a new tab or a reload finds it there.
const CSRF_KEY = 'panelauth.csrf';
function csrfToken() {
  try { return localStorage.getItem(CSRF_KEY) || state.csrf || ''; } catch { return state.csrf || ''; }
}
function keepCsrf(token) {
  state.csrf = token || null;
  try {
    if (token) localStorage.setItem(CSRF_KEY, token);
    else localStorage.removeItem(CSRF_KEY);
  } catch { /* kept in this page only */ }
}

async function request(path, options, notes = null) {
  let response;
  try {
    const headers = { 'X-CSRF-Token': csrfToken(), ...(options && options.headers) };
    response = await fetch(path, { credentials: 'same-origin', ...options, headers });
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
  if (notes) Object.assign(notes, callNotes(response));
  return body;
}

// Calls one store operation with its request parameters.
function op(name, fields = {}, notes = null) {
  const form = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) form.append(key, String(value));
  return request('/api/op/' + name, { method: 'POST', body: form }, notes);
}

// One operation's outcome: { answer } when there is one to show (maybe empty),
// otherwise { fail: { kind, reason } }; with serve's notes on the call
// (cloudFailed, storedAt). A null answer is "none" unless the cloud failed.
async function ask(name, fields) {
  const notes = { cloudFailed: false, storedAt: null };
  try {
    const answer = await op(name, fields, notes);
    if (answer === null || answer === undefined) return { fail: { kind: 'noanswer' }, empty: !notes.cloudFailed, ...notes };
    const no = refusal(answer);
    if (no !== null) return { fail: { kind: noAnswer(answer) ? 'noanswer' : 'failed', reason: no }, ...notes };
    return { answer, ...notes };
  } catch (e) {
    return { fail: { kind: e.kind || 'server', reason: e.message }, ...notes };
  }
}

// A list given from its stored copy because the cloud did not answer stays
// that copy for the rest of the session (the module does not ask again), so
// the page remembers it until the stored file is written anew.
const storedCopies = {};
function storedCopy(name, { answer, cloudFailed, storedAt }) {
  if (cloudFailed && Array.isArray(answer) && answer.length > 0) storedCopies[name] = { storedAt };
  else if (storedCopies[name] && storedAt !== storedCopies[name].storedAt) delete storedCopies[name];
  return storedCopies[name] || null;
}

// The note over a list shown from its stored copy because the cloud did not answer.
function storedNote(textKey, storedAt) {
  return el('div', { class: 'message error failure', dataset: { kind: 'noanswer' } },
    el('p', { text: t(textKey) }),
    storedAt ? el('p', { class: 'reason', text: t('stored.at', { time: formatTime(storedAt) }) }) : null,
    doctorHint());
}

