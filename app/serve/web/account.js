// ---- The account ----
'use strict';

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
    el('b', { text: money(c.val) }), ' ', cloudEl('span', {}, c.name),
    c.used ? el('span', { class: 'badge badge-muted', text: t('badge.used') }) : null))));
}

function loadAccount() {
  loadCredits();
  loadUnbindCount();
  loadMyCoupons();
  loadEdition();
}

// ---- The professional edition: ordered and renewed at the invite root ----

const EDITION_PID = '100000030';

// When the edition was last paid for; asking for the order's status instead
// would count as a payment check at the cloud.
async function loadEdition() {
  const { answer, fail } = await ask('get_last_paid_time', { pid: EDITION_PID });
  const paid = !fail && answer.data ? Number(answer.data.last_paid_time) : NaN;
  if (Number.isFinite(paid)) {
    $('edition-paid').textContent = paid ? t('edition.paid', { when: formatTime(paid) }) : t('edition.never');
  } else {
    $('edition-paid').replaceChildren(failureNode('what.edition', fail || { kind: 'noanswer' }));
  }
}

async function openEdition() {
  openOffer({
    kind: 'edition', title: t('edition.title'),
    order: (cycle) => ask('create_order', { cycle }),
    follow: (answer, cycle) => codeOrder('edition', answer, cycle, () => ({ op: 'get_order_status', fields: {} })),
    voucherKind: 'editionVoucher', voucherCheck: { op: 'get_re_order_status', fields: {} },
  });
  const offer = state.offer;
  const [price, vouchers] = await Promise.all([ask('get_product_discount_by'), askList('get_voucher')]);
  if (state.offer !== offer) return;
  renderVouchers(vouchers, (v) => ask('create_order_voucher', { code: v.code }));
  if (price.fail) return $('price-box').replaceChildren(failureNode('what.price', price.fail));
  renderPrice(price.answer);
  renderCycles(price.answer.price);
}
$('edition-open').addEventListener('click', openEdition);

$('unbind').addEventListener('click', () => $('confirm-dialog').showModal());
$('confirm-no').addEventListener('click', () => $('confirm-dialog').close());
$('confirm-yes').addEventListener('click', async () => {
  $('confirm-dialog').close();
  const message = $('unbind-message');
  message.textContent = t('unbinding');
  message.className = 'message';
  const { answer, fail } = await ask('unbind_authorization');
  if (fail) {
    message.replaceChildren(...inlineFailure(t('unbind.failed'), fail));
    message.className = 'message error';
  } else {
    message.replaceChildren(answer.msg ? vendorText(answer.msg) : t('done'));
    message.className = 'message ok';
  }
  loadUnbindCount();
});
