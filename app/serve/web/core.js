// The store page: talks to panelauth serve's web API, one operation per call.
// Its own texts come from i18n.js (t()); texts of the cloud are shown as they come.
'use strict';

const POLL_MS = 2000;
const PAY_KEY = 'panelauth.payment';
const state = {
  csrf: null, catalogue: [], catalogueFail: null, owned: new Map(), payment: null, tab: 'store', couponsHidden: null,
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
    return answer.msg ? String(answer.msg) : null;
  }
  return undefined;
}

function placeholder(target, text, kind = 'placeholder') {
  target.replaceChildren(el('p', { class: kind, text }));
}

// ---- Texts that are not the page's own ----
// The cloud's and the module's texts (Chinese, as they come) are marked as
// such: a lang attribute for screen readers and, in the English page, a
// small note that they are the vendor's words. serve's own texts are English.

const CJK = /[\u3000-\u303f\u3400-\u9fff\uf900-\ufaff\uff00-\uffef]/;
const langOf = (text) => (CJK.test(String(text)) ? 'zh-CN' : 'en');

// An element holding a text of the cloud's (a title, a name), marked with its language.
function cloudEl(tag, props, text) {
  const value = String(text ?? '');
  return el(tag, { ...props, lang: langOf(value), text: value });
}

// A message of the cloud or the module, in a sentence of the page's.
function vendorText(text) {
  const value = String(text);
  const foreign = LANG === 'en' && CJK.test(value);
  return el('span', { class: 'vendor' }, el('span', { lang: langOf(value), text: value }),
    foreign ? el('small', { class: 'vendor-note', text: t('vendor.note') }) : null);
}

// t() whose values may be nodes: the text around them stays text.
function tn(key, values = {}) {
  const nodes = {};
  const plain = {};
  for (const [name, value] of Object.entries(values)) {
    if (value instanceof Node) {
      nodes[name] = value;
      plain[name] = `\u0001${name}\u0001`;
    } else {
      plain[name] = value;
    }
  }
  return t(key, plain).split(/\u0001(\w+)\u0001/).map((part, i) => (i % 2 ? nodes[part] : part)).filter((p) => p !== '');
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
// A failure is { kind, reason, vendor, detail }: the reason in the page's
// words, or the cloud's or module's (vendor), and serve's own text as a detail.

function doctorHint() {
  const [before, after] = t('fail.doctor').split('{cmd}');
  return el('p', { class: 'doctor' }, before, el('code', { text: 'panelauth doctor' }), after || '');
}

// The lines under a failure's headline: the reason, serve's words, and the
// doctor hint, which helps only where no answer came (not after a "no").
function failureLines(fail) {
  return [
    fail.reason ? el('p', { class: 'reason' }, ...tn('fail.reason', { reason: fail.vendor ? vendorText(fail.reason) : fail.reason })) : null,
    fail.detail ? el('p', { class: 'detail' }, t('fail.detail'), ' ', el('span', { lang: langOf(fail.detail), text: fail.detail })) : null,
    fail.kind === 'failed' ? null : doctorHint(),
  ];
}

function failureNode(whatKey, fail) {
  return el('div', { class: 'message error failure', dataset: { kind: fail.kind } },
    el('p', { text: t('fail.' + fail.kind, { what: t(whatKey) }) }), ...failureLines(fail));
}

// The same on one line (a banner, a message): a headline and the lines as inline nodes.
function inlineFailure(headline, fail) {
  const lines = failureLines(fail).filter(Boolean);
  return [headline, ...lines.flatMap((n) => [' ', ...n.childNodes])];
}
const failureText = (whatKey, fail) => inlineFailure(t('fail.' + fail.kind, { what: t(whatKey) }), fail);

// serve says beside a result whether a cloud exchange of the call gave no
// usable answer, and when the stored copy the call read was written: an
// empty result is then "no answer", a full one a stored copy.
function callNotes(response) {
  const at = Number(response.headers.get('X-Stored-At'));
  return { cloudFailed: response.headers.get('X-Cloud-Answer') === 'none', storedAt: Number.isFinite(at) && at > 0 ? at : null };
}

// ---- The banner ----

let bannerTimer = null;
// The banner's content: a text, or nodes (a sentence with the cloud's words in it).
function showBanner(content, kind = 'error') {
  $('banner-text').replaceChildren(...(Array.isArray(content) ? content : [content]));
  $('banner').className = 'banner banner-' + kind;
  $('banner').hidden = false;
  clearTimeout(bannerTimer);
  // Good news fades; an error stays until it is dismissed.
  if (kind === 'info') bannerTimer = setTimeout(() => { $('banner').hidden = true; }, 8000);
}
$('banner-close').addEventListener('click', () => { $('banner').hidden = true; });

// ---- The web API ----

// A failed request: its kind, the reason in the page's words, and serve's or
// the browser's own text (English) to show as a detail.
class ApiError extends Error {
  constructor(message, kind, detail = '') {
    super(message);
    this.kind = kind;
    this.detail = detail;
  }
}

// What serve's error statuses mean (see its API): 400 the call was malformed,
// 502 the cloud's answer was missing or unusable, 503 the session store is down.
function statusError(status, detail) {
  if (status === 502) return new ApiError('', 'noanswer', detail);
  if (status === 503) return new ApiError(t('err.503'), 'server', detail);
  if (status === 400) return new ApiError(t('err.400'), 'server', detail);
  return new ApiError(t('err.status', { status }), 'server', detail);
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

async function request(path, options, notes = null, signal = undefined) {
  let response;
  try {
    const headers = { 'X-CSRF-Token': csrfToken(), ...(options && options.headers) };
    response = await fetch(path, { credentials: 'same-origin', ...options, headers, signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(t('err.network'), 'unreachable', e.message);
  }
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(t('err.body', { status: response.status }), 'server');
  }
  const said = body && body.error ? String(body.error) : '';
  if (response.status === 401) {
    showLogin('login.ended');
    throw new ApiError(t('login.ended'), 'server', said);
  }
  if (!response.ok) throw statusError(response.status, said);
  if (notes) Object.assign(notes, callNotes(response));
  return body;
}

// Calls one store operation with its request parameters.
function op(name, fields = {}, notes = null, signal = undefined) {
  const form = new URLSearchParams();
  for (const [key, value] of Object.entries(fields)) form.append(key, String(value));
  return request('/api/op/' + name, { method: 'POST', body: form }, notes, signal);
}

// One operation's outcome: { answer } when there is one to show (maybe empty),
// otherwise { fail: { kind, reason } }; with serve's notes on the call
// (cloudFailed, storedAt). A null answer is "none" unless the cloud failed.
async function ask(name, fields, signal = undefined) {
  const notes = { cloudFailed: false, storedAt: null };
  try {
    const answer = await op(name, fields, notes, signal);
    if (answer === null || answer === undefined) return { fail: { kind: 'noanswer' }, empty: !notes.cloudFailed, ...notes };
    const no = refusal(answer);
    if (no === null) return { fail: { kind: 'failed', reason: t('err.nosaid') }, ...notes };
    if (no !== undefined) return { fail: { kind: noAnswer(answer) ? 'noanswer' : 'failed', reason: no, vendor: true }, ...notes };
    return { answer, ...notes };
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    return { fail: { kind: e.kind || 'server', reason: e.message, detail: e.detail || '' }, ...notes };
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

