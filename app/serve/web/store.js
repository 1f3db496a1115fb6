// ---- The catalogue ----
'use strict';

// The price a card starts from: the cheapest period one can buy, as the
// catalogue offers it (a yearly price divided by twelve is not on sale).
function cheapestCycle(prices) {
  let best = null;
  for (const [cycle, value] of Object.entries(prices || {})) {
    const price = Number(value);
    if (!Number.isFinite(price) || !(Number(cycle) > 0)) continue;
    if (best === null || price < best.price || (price === best.price && Number(cycle) > Number(best.cycle))) {
      best = { cycle, price };
    }
  }
  return best;
}

// ---- Loading, with its progress ----
// The cloud may take up to serve's time-out to answer (60 s by default); the
// view counts the seconds, and after a few offers to ask again and, where
// this browser kept the last catalogue it was given, to show that copy.

const OFFER_AFTER_S = 4;
const KEPT_KEY = 'panelauth.catalogue';
let catalogueRequest = null;

function keptCatalogue() {
  try {
    const kept = JSON.parse(localStorage.getItem(KEPT_KEY) || 'null');
    return kept && Array.isArray(kept.list) && kept.list.length ? kept : null;
  } catch {
    return null;
  }
}
function keepCatalogue(list) {
  try { localStorage.setItem(KEPT_KEY, JSON.stringify({ at: Math.floor(Date.now() / 1000), list })); } catch { /* not kept */ }
}

// The loading view is built once per request and only its count changes, so
// that a focused button stays focused while the seconds go by.
function renderLoading(started, rebuild = false) {
  const seconds = Math.floor((Date.now() - started) / 1000);
  let box = $('catalogue-loading');
  if (!box || rebuild) {
    $('store-count').textContent = '';
    box = el('div', { class: 'loading', id: 'catalogue-loading' },
      el('p', { role: 'status' }, el('span', { class: 'spinner', 'aria-hidden': 'true' }), ' ', t('loading.catalogue'), ' ',
        el('span', { class: 'muted elapsed' })));
    $('catalogue').replaceChildren(box);
  }
  box.querySelector('.elapsed').textContent = seconds ? t('loading.elapsed', { n: seconds }) : '';
  if (seconds >= OFFER_AFTER_S && !box.querySelector('.loading-actions')) {
    const kept = keptCatalogue();
    box.append(el('p', { class: 'muted', text: t('loading.slow') }), el('div', { class: 'loading-actions' },
      el('button', { class: 'btn', type: 'button', id: 'catalogue-retry', text: t('retry'), onclick: loadCatalogue }),
      kept ? el('button', {
        class: 'btn', type: 'button', id: 'catalogue-kept', text: t('store.kept.show', { time: formatTime(kept.at) }),
        onclick: () => showKept(kept),
      }) : null));
  }
}

// The copy this browser kept, shown while the request goes on; its answer replaces it.
function showKept(kept) {
  state.catalogueFail = null;
  state.catalogue = kept.list;
  state.catalogueKept = kept;
  renderCatalogue();
}

async function loadCatalogue() {
  if (catalogueRequest) catalogueRequest.abort();
  const request = new AbortController();
  catalogueRequest = request;
  const started = Date.now();
  state.catalogueKept = null;
  state.catalogueStarted = started;
  renderLoading(started, true);
  const ticker = setInterval(() => { if (!state.catalogueKept) renderLoading(started); }, 1000);
  let result;
  try {
    [result] = await Promise.all([ask('get_business_plugin', {}, request.signal), readCouponsHidden()]);
  } catch {
    return; // replaced by a newer request
  } finally {
    clearInterval(ticker);
    if (catalogueRequest === request) catalogueRequest = null;
  }
  state.catalogueKept = null;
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
  if (!state.catalogueFail && !state.catalogueStored && state.catalogue.length) keepCatalogue(state.catalogue);
  renderCatalogue();
  if (!state.catalogueFail) loadOwned();
}

function cardNote() {
  if (state.catalogueKept) {
    return el('div', { class: 'message error failure', dataset: { kind: 'kept' } },
      el('p', { text: t('store.kept', { time: formatTime(state.catalogueKept.at) }) }),
      el('p', {}, el('button', { class: 'btn', type: 'button', id: 'catalogue-retry', text: t('retry'), onclick: loadCatalogue })));
  }
  return state.catalogueStored ? storedNote('store.stored', state.catalogueStored.storedAt) : '';
}

function renderCatalogue() {
  // While the catalogue is asked for, the loading view counts on (drawn anew in a new language).
  if (catalogueRequest && !state.catalogueKept) return renderLoading(state.catalogueStarted, true);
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
  const note = cardNote();
  if (shown.length === 0) return $('catalogue').replaceChildren(note, el('p', { class: 'placeholder', text: t('store.none') }));
  $('catalogue').replaceChildren(note, ...shown.map(pluginCard));
}

function pluginCard(p) {
  const from = cheapestCycle(p.price);
  const title = p.title || p.name;
  const owned = state.owned.get(String(p.id));
  const about = [p.version ? t('card.version', { version: p.version }) : '', p.developer ? t('card.developer', { developer: p.developer }) : '']
    .filter(Boolean).join(' · ');
  return el('article', { class: 'card', dataset: { pid: String(p.id) } },
    el('div', { class: 'card-head' },
      cloudEl('h3', {}, title),
      el('span', { class: 'badges' },
        owned ? el('span', { class: 'badge badge-ok', text: t('badge.purchased') }) : null,
        p.is_coupon && state.couponsHidden === false ? el('span', { class: 'badge badge-accent', text: t('badge.coupons') }) : null)),
    el('p', { class: 'mono muted', text: p.name }),
    about ? el('p', { class: 'card-about muted', text: about }) : null,
    cloudEl('p', { class: 'card-text' }, p.ps || ''),
    el('div', { class: 'card-foot' },
      el('span', { class: 'price', text: from ? t('from.cycle', { price: money(from.price), period: periodName(from.cycle) }) : '' }),
      owned
        ? el('button', {
          class: 'btn', type: 'button', text: t('renew.card'),
          'aria-label': t('renew.card.label', { title }), onclick: () => openRenewal(owned),
        })
        : el('button', {
          class: 'btn btn-primary', type: 'button', text: t('buy.card'),
          'aria-label': t('buy.card.label', { title }), onclick: () => openPlugin(p),
        })));
}
$('search').addEventListener('input', renderCatalogue);

// Marks the plugins the account holds; the store works without it.
function markOwned(list) {
  state.owned = new Map(Array.isArray(list) ? list.filter((p) => p && p.pid !== undefined).map((p) => [String(p.pid), p]) : []);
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
  const offer = state.offer;
  renderCycles(plugin.price);
  const { answer, fail } = await ask('get_plugin_price', { pid: plugin.id });
  if (state.offer !== offer) return;
  if (fail) return $('price-box').replaceChildren(failureNode('what.price', fail));
  renderPrice(answer);
  if (answer.price && typeof answer.price === 'object' && Object.keys(plugin.price || {}).length === 0) {
    renderCycles(answer.price);
  }
  // The cloud's price answer carries its offers whether or not they are hidden.
  await readCouponsHidden();
  if (state.offer === offer) renderCoupons(state.couponsHidden === false ? answer.is_coupon : [], plugin.id);
}
