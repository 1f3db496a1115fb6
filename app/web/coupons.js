// ---- Coupon offers ----
'use strict';

function tomorrow() {
  const d = new Date();
  d.setDate(d.getDate() + 1);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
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
  try {
    if (Number(await op('get_ignore_time')) === 1) {
      target.replaceChildren(el('div', { class: 'panel panel-note' },
        el('p', { text: t('coupons.hidden') }),
        el('button', { class: 'btn', type: 'button', text: t('coupons.show'), onclick: () => hideCoupons(0) })));
      return;
    }
  } catch {
    // Whether offers are hidden is unknown; the offers themselves say more.
  }
  const { answer, fail, empty, cloudFailed } = await ask('get_coupon_list');
  if (fail && !empty) return target.replaceChildren(failureNode('what.coupons', fail));
  if (!Array.isArray(answer) || answer.length === 0) {
    if (cloudFailed) return target.replaceChildren(failureNode('what.coupons', { kind: 'noanswer' }));
    return placeholder(target, t('coupons.none'));
  }
  target.replaceChildren(el('div', { class: 'grid' }, answer.map((c) => el('article', { class: 'card coupon' },
    el('div', { class: 'coupon-value', text: money(c.val) }),
    el('h3', { text: c.name }),
    el('p', { class: 'muted', text: c.condition ? t('coupon.min', { amount: money(c.condition) }) : t('coupon.any') }),
    el('p', { class: 'muted', text: Array.isArray(c.pids) && c.pids.length ? t('coupon.some', { n: c.pids.length }) : t('coupon.all') }),
    c.received ? el('span', { class: 'badge badge-ok', text: t('badge.claimed') }) : null))));
}

async function hideCoupons(limitTime) {
  const { answer, fail } = await ask('ignore_coupon_time', { limit_time: limitTime });
  if (fail) showBanner(failureText('what.hide', fail));
  else if (answer && answer.msg) showBanner(String(answer.msg), 'info');
  loadCoupons();
}

$('hide-forever').addEventListener('click', () => hideCoupons(-100));
$('hide-until').addEventListener('click', () => {
  const value = $('hide-until-date').value;
  if (!value) return showBanner(t('coupons.date.first'));
  // Midnight at the start of the chosen day, local time, in Unix seconds.
  const [y, m, d] = value.split('-').map(Number);
  hideCoupons(Math.floor(new Date(y, m - 1, d).getTime() / 1000));
});

$('claim-coupons').addEventListener('click', async () => {
  const { answer, fail } = await ask('get_apply_copon');
  if (fail) showBanner(failureText('what.claim', fail));
  else showBanner(answer && answer.msg ? String(answer.msg) : t('done'), 'info');
  loadCoupons();
});

