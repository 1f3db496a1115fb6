// ---- Coupon offers ----
'use strict';

function tomorrow() {
  const d = new Date();
  d.setDate(d.getDate() + 1);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Whether the coupon offers are hidden now: true, false, or null when unknown
// (then no view advertises them). Every view that shows offers asks first.
async function readCouponsHidden() {
  let hidden = null;
  try {
    hidden = Number(await op('get_ignore_time')) === 1;
  } catch {
    hidden = null;
  }
  if (hidden !== state.couponsHidden) {
    state.couponsHidden = hidden;
    if (state.catalogue.length) renderCatalogue();
  }
  return hidden;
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
  // When it is unknown whether offers are hidden, the offers themselves say more.
  if (await readCouponsHidden()) {
    target.replaceChildren(el('div', { class: 'panel panel-note' },
      el('p', { text: t('coupons.hidden') }),
      el('button', { class: 'btn', type: 'button', id: 'coupons-show', text: t('coupons.show'), onclick: () => hideCoupons(0) })));
    return;
  }
  const { answer, fail, empty, cloudFailed } = await ask('get_coupon_list');
  if (fail && !empty) return target.replaceChildren(failureNode('what.coupons', fail));
  if (!Array.isArray(answer) || answer.length === 0) {
    if (cloudFailed) return target.replaceChildren(failureNode('what.coupons', { kind: 'noanswer' }));
    return placeholder(target, t('coupons.none'));
  }
  target.replaceChildren(el('div', { class: 'grid' }, answer.map((c) => el('article', { class: 'card coupon' },
    el('div', { class: 'coupon-value', text: money(c.val) }),
    cloudEl('h3', {}, c.name),
    el('p', { class: 'muted', text: c.condition ? t('coupon.min', { amount: money(c.condition) }) : t('coupon.any') }),
    el('p', { class: 'muted', text: Array.isArray(c.pids) && c.pids.length ? t('coupon.some', { n: c.pids.length }) : t('coupon.all') }),
    c.received ? el('span', { class: 'badge badge-ok', text: t('badge.claimed') }) : null))));
}

// Hides the offers (for good: -100; until a moment: its Unix time) or shows
// them again (0). The module answers every success with a fixed message (the
// same for showing as for hiding for good), so the page confirms in its own
// words what the stored choice now is, as it reads it back.
async function hideCoupons(limitTime, until = '') {
  const { answer, fail } = await ask('ignore_coupon_time', { limit_time: limitTime });
  if (fail) {
    showBanner(failureText('what.hide', fail));
  } else {
    const hidden = await readCouponsHidden();
    const wanted = limitTime !== 0;
    if (hidden !== wanted) {
      showBanner(t(hidden === null ? 'coupons.unknown' : 'coupons.notstored'));
    } else {
      const said = wanted && answer && answer.msg ? [' ', vendorText(answer.msg)] : [];
      const key = !wanted ? 'coupons.shown.done' : limitTime === -100 ? 'coupons.hidden.forever' : 'coupons.hidden.until';
      showBanner([t(key, { date: until }), ...said], 'info');
    }
  }
  loadCoupons();
}

$('hide-forever').addEventListener('click', () => hideCoupons(-100));
$('hide-until').addEventListener('click', () => {
  const value = $('hide-until-date').value;
  if (!value) return showBanner(t('coupons.date.first'));
  // Midnight at the start of the chosen day, local time, in Unix seconds.
  const [y, m, d] = value.split('-').map(Number);
  hideCoupons(Math.floor(new Date(y, m - 1, d).getTime() / 1000), value);
});

$('claim-coupons').addEventListener('click', async () => {
  const { answer, fail } = await ask('get_apply_copon');
  if (fail) showBanner(failureText('what.claim', fail));
  else showBanner(answer && answer.msg ? [t('coupons.claimed'), ' ', vendorText(answer.msg)] : t('done'), 'info');
  loadCoupons();
});

