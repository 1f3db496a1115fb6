// ---- Purchased plugins ----
'use strict';

async function loadPurchased() {
  const target = $('purchased');
  placeholder(target, t('loading'));
  const result = await ask('get_plugin_list');
  const { answer, fail, empty } = result;
  const stored = storedCopy('get_plugin_list', result);
  if (fail && !empty) return target.replaceChildren(failureNode('what.purchased', fail));
  markOwned(answer);
  if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, t('purchased.none'));
  // The module answers from its stored copy when the cloud does not; the page says so.
  const note = stored && storedNote('purchased.stored', stored.storedAt);
  const now = Date.now() / 1000;
  const heads = ['th.plugin', 'th.name', 'th.bought', 'th.until', 'th.state', 'th.renew'].map((h) => t(h));
  // data-label names each cell where a phone shows the rows as stacked cards.
  const cell = (i, props, ...children) => el('td', { ...props, 'data-label': heads[i] }, ...children);
  target.replaceChildren(note || '',
    el('table', { class: 'table stack', id: 'purchased-table' },
    el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))),
    el('tbody', {}, answer.map((p) => el('tr', { dataset: { pid: String(p.pid) } },
      cell(0, { lang: langOf(p.title || p.name || p.pid), text: p.title || p.name || p.pid }),
      cell(1, { class: 'mono', text: p.name || '' }),
      cell(2, { text: formatTime(p.buy_time) }),
      cell(3, { text: formatTime(p.endtime) }),
      cell(4, {}, el('span', {
        class: 'badge ' + (p.endtime > now ? 'badge-ok' : 'badge-muted'),
        text: p.endtime > now ? t('badge.active') : t('badge.expired'),
      })),
      cell(5, {}, el('button', {
        class: 'btn', type: 'button', text: t('renew.card'),
        'aria-label': t('renew.card.label', { title: p.title || p.name || p.pid }), onclick: () => openRenewal(p),
      })))))));
}
$('refresh-purchased').addEventListener('click', loadPurchased);

// ---- Renewing a purchased plugin: by payment at the home site, or by voucher ----

async function openRenewal(plugin) {
  const pid = plugin.pid;
  openOffer({
    kind: 'renew', title: String(plugin.title || plugin.name || pid), labelKey: 'renew', buyKey: 'renew.pay',
    order: (cycle) => ask('create_plugin_other_order', { pid, cycle, type: '1' }),
    follow: (answer, cycle) => codeOrder('renew', answer, cycle,
      (oid) => ({ op: 'get_order_stat', fields: { oid, type: '1' } })),
    voucherKind: 'voucher', voucherCheck: { op: 'get_re_order_status_plugin', fields: { pid } },
  });
  const offer = state.offer;
  const [price, vouchers] = await Promise.all([ask('get_plugin_price', { pid }), askList('get_voucher_plugin', { pid })]);
  if (state.offer !== offer) return;
  renderVouchers(vouchers, (v) => ask('create_order_voucher_plugin', { pid, code: v.code }));
  if (price.fail) return $('price-box').replaceChildren(failureNode('what.price', price.fail));
  renderPrice(price.answer);
  renderCycles(price.answer.price);
}
