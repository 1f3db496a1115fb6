// ---- Suites ----
'use strict';

async function loadSuites() {
  const target = $('suites');
  placeholder(target, t('loading'));
  const { answer, fail } = await ask('get_suite_list');
  if (fail) return target.replaceChildren(failureNode('what.suites', fail));
  if (!Array.isArray(answer) || answer.length === 0) return placeholder(target, t('suites.none'));
  target.replaceChildren(...answer.map((s) => el('article', { class: 'card', dataset: { suite: String(s.id) } },
    cloudEl('h3', {}, s.name),
    cloudEl('p', { class: 'card-text' }, s.ps || ''),
    el('ul', { class: 'suite-plugins' }, (s.plugins || []).map((p) => cloudEl('li', {}, p.title || p.name))),
    el('div', { class: 'suite-prices' }, Object.entries(s.price || {}).map(([cycle, price]) =>
      el('span', { class: 'chip' }, periodName(cycle) + ' ', el('b', { text: money(price) })))),
    el('div', { class: 'card-foot' }, el('span'), el('button', {
      class: 'btn btn-primary', type: 'button', text: t('buy.card'),
      'aria-label': t('buy.card.label', { title: s.name }), onclick: () => openSuite(s),
    })))));
}

// A suite is ordered at the suite root and its payment asked there too.
function openSuite(suite) {
  openOffer({
    kind: 'suite', title: String(suite.name), ps: suite.ps || '',
    order: (cycle) => ask('create_suite_order', { suite_id: suite.id, cycle }),
    follow: (answer, cycle) => codeOrder('suite', answer, cycle,
      (oid) => ({ op: 'get_suite_pay_result', fields: { order_id: oid } })),
  });
  renderPrice(suite);
  renderCycles(suite.price);
}
