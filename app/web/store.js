// ---- The catalogue ----
'use strict';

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
  const result = await ask('get_business_plugin');
  const { answer, fail, empty } = result;
  if (fail && empty) {
    state.catalogueFail = null;
    state.catalogue = [];
  } else if (!fail && !Array.isArray(answer)) {
    state.catalogueFail = { kind: 'noanswer' };
  } else {
    state.catalogueFail = fail || null;
    state.catalogue = fail ? [] : answer;
  }
  // A catalogue given although the cloud did not answer is the stored copy.
  state.catalogueStored = storedCopy('get_business_plugin', result);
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
  const note = state.catalogueStored ? storedNote('store.stored', state.catalogueStored.storedAt) : '';
  if (shown.length === 0) return $('catalogue').replaceChildren(note, el('p', { class: 'placeholder', text: t('store.none') }));
  $('catalogue').replaceChildren(note, ...shown.map((p) => {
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
  const result = await ask('get_plugin_list');
  storedCopy('get_plugin_list', result);
  markOwned(result.fail ? [] : result.answer);
}

// ---- One plugin: price, period, coupon, buying ----

function pluginOffer(plugin) {
  return {
    kind: 'plugin', title: plugin.title || plugin.name, ps: plugin.ps || '',
    order: (cycle, coupon) => ask('get_buy_code', coupon ? { pid: plugin.id, cycle, coupon } : { pid: plugin.id, cycle }),
    follow: (answer, cycle) => codeOrder('plugin', answer, cycle, (oid) => ({ op: 'check_pay_status', fields: { id: oid } })),
  };
}

async function openPlugin(plugin) {
  openOffer(pluginOffer(plugin));
  renderCycles(plugin.price);
  const { answer, fail } = await ask('get_plugin_price', { pid: plugin.id });
  if (fail) return $('price-box').replaceChildren(failureNode('what.price', fail));
  renderPrice(answer);
  renderCoupons(answer.is_coupon);
  if (answer.price && typeof answer.price === 'object' && Object.keys(plugin.price || {}).length === 0) {
    renderCycles(answer.price);
  }
}
