// The purchase dialog and what follows an order. Every purchase on the page
// (a plugin, a suite, a plugin's renewal, the edition) opens the same dialog
// with its own offer and hands the order it made to the same follow-up: the
// QR code, the payment link on phones, the time left, the status checks, the
// resumption after a reload.
'use strict';

// ---- The offer ----
// state.offer: { kind, title, ps, order(cycle, coupon) } where order() makes
// the order and gives { answer, fail } like ask(), and follow(answer, cycle)
// turns the answer into the order to follow (or null when it has no code).

function openOffer(offer) {
  stopPayment();
  state.offer = offer;
  setTitle(offer.title, offer.ps);
  setMessage(null);
  $('plugin-offer').hidden = false;
  $('payment').hidden = true;
  $('buy').disabled = true;
  $('buy').textContent = t(offer.buyKey || 'buy');
  $('coupon-choice').hidden = true;
  delete $('coupon-choice').dataset.state;
  $('coupon-select').replaceChildren();
  $('coupon-note').textContent = '';
  $('order-total').replaceChildren();
  $('vouchers').hidden = true;
  $('voucher-list').replaceChildren();
  $('cycles').replaceChildren();
  placeholder($('price-box'), t('loading.price'));
  if (!$('plugin-dialog').open) $('plugin-dialog').showModal();
}

function setTitle(title, ps) {
  $('plugin-title').textContent = title;
  $('plugin-title').lang = langOf(title);
  $('plugin-ps').textContent = ps || '';
  $('plugin-ps').lang = langOf(ps || '');
}

function setMessage(nodes, kind = 'message') {
  $('plugin-message').className = kind;
  $('plugin-message').replaceChildren(...(nodes || []));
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
  $('price-box').replaceChildren(rows.length ? table : el('p', { class: 'muted', text: t('price.none') }));
}

// The chosen period's price and the chosen coupon's deduction: { price, off, coupon }.
function chosenTerms() {
  const chosen = document.querySelector('input[name="cycle"]:checked');
  if (!chosen) return null;
  const price = Number(chosen.dataset.price);
  const option = $('coupon-choice').hidden ? null : $('coupon-select').selectedOptions[0];
  const off = option && option.value ? Number(option.dataset.val) || 0 : 0;
  return { cycle: chosen.value, price, off, coupon: option && option.value ? option.value : '' };
}

// What the order will cost, before Buy: the price, less the coupon, and the total.
function renderTotal() {
  const terms = chosenTerms();
  if (!terms || !Number.isFinite(terms.price)) return $('order-total').replaceChildren();
  const total = Math.max(0, Math.round((terms.price - terms.off) * 100) / 100);
  $('order-total').replaceChildren(...tn(terms.off ? 'total.coupon' : 'total.plain', {
    price: money(terms.price), off: money(terms.off), total: el('b', { text: money(total) }),
  }));
}

// Offers whose minimum is above the chosen period's price, or that are for
// other plugins, cannot apply: they are disabled and say why.
function judgeCoupons() {
  const terms = chosenTerms();
  const price = terms ? terms.price : NaN;
  let dropped = false;
  let blocked = 0;
  for (const option of $('coupon-select').options) {
    if (!option.value) continue;
    const min = Number(option.dataset.condition) || 0;
    const why = option.dataset.other ? t('coupon.why.other')
      : Number.isFinite(price) && price < min ? t('coupon.why.min', { amount: money(min), price: money(price) }) : '';
    option.disabled = Boolean(why);
    option.textContent = option.dataset.text + (why ? ' · ' + why : '');
    if (why) blocked += 1;
    if (why && option.selected) dropped = true;
  }
  if (dropped) $('coupon-select').value = '';
  $('coupon-note').textContent = dropped ? t('coupon.dropped') : blocked ? t('coupon.blocked', { n: blocked }) : '';
  renderTotal();
}

function labelBuy() {
  const chosen = document.querySelector('input[name="cycle"]:checked');
  const title = state.offer ? state.offer.title : '';
  const key = state.offer && state.offer.labelKey ? state.offer.labelKey : 'buy';
  $('buy').setAttribute('aria-label', chosen
    ? t(key + '.label', { title, period: periodName(chosen.value) }) : t(key + '.card.label', { title }));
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
      el('input', Object.assign({
        type: 'radio', name: 'cycle', value: cycle, dataset: { price: String(price) },
        onchange: () => { labelBuy(); judgeCoupons(); },
      }, index === 0 ? { checked: '' } : {})),
      el('span', { text: periodName(cycle) }), el('b', { text: money(price) }))));
  $('buy').disabled = false;
  labelBuy();
  judgeCoupons();
}

// The coupon offers that apply to this purchase: none chosen, or one of them
// (the cloud still decides whether the order qualifies). A list box keeps Buy
// on a phone's first screen.
function renderCoupons(offers, pid, keep = '') {
  if (state.offer) state.offer.coupons = { offers, pid };
  const list = Array.isArray(offers) ? offers.filter((c) => c && c.id !== undefined) : [];
  $('coupon-choice').hidden = list.length === 0;
  // Set once the offers are known (none, hidden by the administrator, or some).
  $('coupon-choice').dataset.state = list.length ? 'offered' : 'none';
  const text = (c) => [`${c.name} (−${money(c.val)})`, c.condition ? t('coupon.min', { amount: money(c.condition) }) : '',
    c.received ? t('badge.held') : ''].filter(Boolean).join(' · ');
  const other = (c) => Array.isArray(c.pids) && c.pids.length > 0 && !c.pids.map(String).includes(String(pid));
  $('coupon-select').replaceChildren(el('option', { value: '', text: t('coupon.none') }),
    ...list.map((c) => el('option', {
      value: String(c.id), lang: langOf(c.name),
      dataset: { text: text(c), val: String(Number(c.val) || 0), condition: String(Number(c.condition) || 0), ...(other(c) ? { other: '1' } : {}) },
    })));
  if (keep) $('coupon-select').value = keep;
  judgeCoupons();
}
$('coupon-select').addEventListener('change', () => { $('coupon-note').textContent = ''; renderTotal(); });

// A list whose operation gives the same (null or []) for "none" and for "no
// answer": an empty one counts as none only when the cloud answers otherwise.
async function askList(name, fields) {
  const { answer, fail, empty, cloudFailed } = await ask(name, fields);
  if (fail && !empty) return { fail };
  if (!fail && Array.isArray(answer) && answer.length) return { list: answer };
  return cloudFailed ? { fail: { kind: 'noanswer' } } : { list: [] };
}

// Vouchers that settle the purchase without paying: each has its own button.
function renderVouchers({ fail, list }, use) {
  $('vouchers').hidden = false;
  if (fail) return $('voucher-list').replaceChildren(failureNode('what.vouchers', fail));
  const unused = (Array.isArray(list) ? list : []).filter((v) => v && v.code && !Number(v.status));
  if (unused.length === 0) return placeholder($('voucher-list'), t('vouchers.none'));
  $('voucher-list').replaceChildren(el('ul', { class: 'plain-list' }, unused.map((v) => el('li', { class: 'voucher' },
    cloudEl('span', {}, v.name || v.code),
    el('button', {
      class: 'btn', type: 'button', text: t('voucher.use'),
      'aria-label': t('voucher.use.label', { voucher: v.name || v.code, title: state.offer.title }),
      onclick: () => placeOrder(() => use(v), (answer) => voucherOrder(v, answer)),
    })))));
}

// The texts the dialog sets itself, again in the language just chosen.
function relabelDialog() {
  if (state.offer) {
    $('buy').textContent = t(state.offer.buyKey || 'buy');
    labelBuy();
    const { coupons } = state.offer;
    if (coupons) renderCoupons(coupons.offers, coupons.pid, $('coupon-select').value);
    else renderTotal();
  }
  if (state.payment) {
    $('pay-done').textContent = t('pay.done.' + AFTER[state.payment.order.kind].tab);
    $('pay-clock-label').textContent = t(state.payment.order.code ? 'pay.expires' : 'pay.following');
  }
}

$('plugin-close').addEventListener('click', () => $('plugin-dialog').close());
// A dialog closed by the user ends the payment; one closed by leaving the page does not.
$('plugin-dialog').addEventListener('close', () => { if (!state.leaving) stopPayment(); });
window.addEventListener('pagehide', () => { state.leaving = true; });

$('buy').addEventListener('click', () => {
  const chosen = document.querySelector('input[name="cycle"]:checked');
  const offer = state.offer;
  if (!chosen || !offer) return;
  const terms = chosenTerms();
  offer.terms = terms;
  placeOrder(() => offer.order(chosen.value, terms.coupon), (answer) => offer.follow(answer, chosen.value));
});

// Makes an order and follows it; a failure is shown with its kind and reason.
async function placeOrder(make, follow) {
  const buttons = [...$('plugin-offer').querySelectorAll('button')];
  const were = buttons.map((b) => b.disabled);
  for (const b of buttons) b.disabled = true;
  setMessage([document.createTextNode(t('order.making'))]);
  let { answer, fail } = await make();
  const order = fail ? null : follow(answer);
  if (!fail && !order) fail = { kind: 'noanswer', reason: t('order.nocode') };
  if (fail && fail.kind === 'noanswer' && !fail.reason) fail.reason = t('order.nocode');
  if (fail) {
    // A "no" of the cloud (a coupon refused, say) is its own reason: running
    // doctor helps only where no answer came.
    setMessage([el('p', { text: t('order.failed') }), ...failureLines(fail).filter(Boolean)], 'message error');
    buttons.forEach((b, i) => { b.disabled = were[i]; });
    return;
  }
  setMessage(null);
  startPayment(order);
}

// The payment code of an order answer. Plugin and edition orders give the code
// in "data" and the order in "oid"; suite and home-site orders give an object
// in "data" with "qrcode" and "order_id".
function paymentOf(answer) {
  const inner = answer && typeof answer.data === 'object' && answer.data !== null ? answer.data : null;
  const oid = inner ? inner.order_id : answer.oid;
  const code = inner ? inner.qrcode : answer.data;
  if (!code || oid === undefined || oid === null || oid === '') return null;
  const from = inner || answer;
  return { oid: String(oid), code: String(code), expire: Number(from.expire) || 0, price: from.price };
}

// An order paid by a payment code, checked by one of the status operations.
function codeOrder(kind, answer, cycle, check, extra = {}) {
  const payment = paymentOf(answer);
  if (!payment) return null;
  const o = state.offer;
  const terms = o.terms && o.terms.off ? { listPrice: o.terms.price, off: o.terms.off } : {};
  return {
    kind, ...payment, cycle: answer.cycle ?? answer.data?.cycle ?? cycle, title: o.title, ps: o.ps || '',
    check: check(payment.oid), polls: 0, ...terms, ...extra,
  };
}

// How long a voucher's renewal is followed before the page gives up asking.
const VOUCHER_FOLLOW_S = 300;

function voucherOrder(voucher, answer) {
  const o = state.offer;
  return {
    kind: o.voucherKind, oid: String(voucher.code), code: '', voucher: voucher.name || voucher.code,
    expire: Math.floor(Date.now() / 1000) + VOUCHER_FOLLOW_S, title: o.title, ps: o.ps || '',
    check: o.voucherCheck, polls: 0, msg: answer && answer.msg ? String(answer.msg) : '',
  };
}

// ---- Following an order ----
// An order being followed is kept in localStorage, so that a reload or a
// reopened tab follows it again until it is paid or expires.

// What the page refreshes once an order of each kind is done, and where "done" leads.
// A paid plugin order refreshes the purchased list itself; the status checks
// of suites and home-site renewals do not, so the page asks for it.
async function flushPurchased() {
  try { await op('flush_pay_status'); } catch { /* the list below shows what failed */ }
  loadPurchased();
  loadCredits();
}
const AFTER = {
  plugin: { refresh: () => { loadPurchased(); loadCredits(); }, tab: 'purchased' },
  suite: { refresh: flushPurchased, tab: 'purchased' },
  renew: { refresh: flushPurchased, tab: 'purchased' },
  voucher: { refresh: () => loadPurchased(), tab: 'purchased' },
  edition: { refresh: () => { loadCredits(); loadEdition(); }, tab: 'account' },
  editionVoucher: { refresh: () => loadEdition(), tab: 'account' },
};

function keepPayment(payment) {
  try { localStorage.setItem(PAY_KEY, JSON.stringify(payment.order)); } catch { /* followed in this page only */ }
}
function forgetPayment() {
  try { localStorage.removeItem(PAY_KEY); } catch { /* nothing kept */ }
}

function resumePayment() {
  let order = null;
  try { order = JSON.parse(localStorage.getItem(PAY_KEY) || 'null'); } catch { order = null; }
  if (!order || !order.oid || !order.check || !AFTER[order.kind]) return forgetPayment();
  if (order.expire && order.expire <= Date.now() / 1000) return forgetPayment();
  if (state.payment && !state.payment.done && state.payment.order.oid === order.oid) return;
  state.offer = null;
  setTitle(order.title, order.ps);
  setMessage(null);
  if (!$('plugin-dialog').open) $('plugin-dialog').showModal();
  startPayment(order, true);
}

// The payment link where the code cannot be scanned from this screen; only
// an https: URL becomes a link, anything else is shown as text.
function renderPayLink(order) {
  const box = $('pay-link');
  const phone = order.code && matchMedia('(max-width: 640px), (pointer: coarse)').matches;
  box.hidden = !phone;
  if (!phone) {
    box.replaceChildren();
    return false;
  }
  let url = null;
  try { url = new URL(order.code); } catch { url = null; }
  if (url && url.protocol === 'https:') {
    box.replaceChildren(el('p', { class: 'muted', text: t('pay.phone') }),
      el('a', {
        id: 'pay-open', class: 'btn btn-primary', href: url.href, target: '_blank', rel: 'noopener noreferrer',
        'aria-label': t('pay.open.label', { title: order.title }), text: t('pay.open'),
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
  const byCode = Boolean(order.code);
  $('plugin-offer').hidden = true;
  $('payment').hidden = false;
  $('payment').dataset.kind = order.kind;
  $('pay-done').hidden = true;
  $('pay-done').textContent = t('pay.done.' + AFTER[order.kind].tab);
  $('pay-cancel').hidden = false;
  // A voucher has no code to scan and nothing to pay: only the checks show.
  $('pay-code-box').hidden = !byCode;
  $('pay-amount').hidden = !byCode;
  if (byCode) $('pay-qr').src = '/api/qr?text=' + encodeURIComponent(order.code);
  else $('pay-qr').removeAttribute('src');
  $('pay-price').textContent = order.price !== undefined ? money(order.price) : '';
  $('pay-breakdown').textContent = order.off && order.price !== undefined
    ? ' ' + t('pay.breakdown', { price: money(order.listPrice), off: money(order.off) }) : '';
  showFinished(null);
  $('pay-cycle').textContent = order.cycle !== undefined ? periodName(order.cycle) : '';
  $('pay-oid').textContent = byCode ? t('pay.order', { oid: order.oid }) : t('pay.voucher', { voucher: order.voucher });
  $('pay-clock-label').textContent = t(byCode ? 'pay.expires' : 'pay.following');
  const link = renderPayLink(order);
  const waiting = !byCode ? tn('pay.confirming', { msg: vendorText(order.msg || '') }) : [link ? t('pay.wait') : t('pay.scan')];
  setPayStatus(resumed ? [t('pay.resumed'), ' ', ...waiting] : waiting, 'waiting');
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

// The status line: a text, or nodes (with the cloud's words in it).
function setPayStatus(content, kind) {
  $('pay-status').replaceChildren(...(Array.isArray(content) ? content : [content]));
  $('pay-status').className = 'pay-status pay-' + kind;
}

// One check at a time: the next starts only after the previous answered.
async function pollPayment(payment) {
  const { op: check, fields } = payment.order.check;
  while (!payment.done) {
    await sleep(POLL_MS);
    if (payment.done) return;
    const n = ++payment.order.polls;
    keepPayment(payment);
    let answer;
    try {
      answer = await op(check, fields);
    } catch (e) {
      if (!payment.done) setPayStatus(t('pay.checkfailed', { n, reason: e.message || t('err.502') }), 'warning');
      continue;
    }
    if (payment.done) return;
    if (answer && (answer.status === true || answer.status === 1)) {
      finishPayment(payment, 'paid');
      return;
    }
    if (noAnswer(answer)) setPayStatus(t('pay.noanswer', { n }), 'warning');
    else setPayStatus(tn('pay.notyet', { n, why: answer.msg ? vendorText(answer.msg) : '—' }), 'waiting');
  }
}

function finishPayment(payment, how) {
  payment.done = true;
  clearInterval(payment.timer);
  if (how === 'paused') return;
  forgetPayment();
  $('pay-cancel').hidden = true;
  showFinished(how);
  const kind = payment.order.kind;
  if (how === 'paid') {
    setPayStatus(t('pay.paid.' + kind, { n: payment.order.polls }), 'paid');
    $('pay-done').hidden = false;
    setBar(100);
    AFTER[kind].refresh();
  } else if (how === 'expired') {
    setPayStatus(t(payment.order.code ? 'pay.expired' : 'pay.unconfirmed'), 'error');
  } else {
    setPayStatus(t('pay.cancelled'), 'error');
  }
}

// A finished order shows its outcome in place of the code, the time left and
// the bar: a code that is paid, expired or given up is not to be scanned.
function showFinished(how) {
  const order = state.payment ? state.payment.order : null;
  $('pay-result').hidden = !how;
  $('pay-result').className = 'pay-result pay-result-' + (how || 'none');
  $('pay-result-text').textContent = how ? t('pay.result.' + how) : '';
  $('pay-result-mark').textContent = how === 'paid' ? '✓' : '✕';
  $('pay-code-box').hidden = Boolean(how) || !(order && order.code);
  $('pay-link').hidden = Boolean(how) || $('pay-link').childElementCount === 0;
  $('pay-clock').hidden = Boolean(how);
  $('pay-time').hidden = Boolean(how);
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
  const tab = state.payment ? AFTER[state.payment.order.kind].tab : 'purchased';
  $('plugin-dialog').close();
  showTab(tab);
});
