// The home page's market widget in a real Chromium, over the explorer fed by local stand-ins
// for the exchange (REST and stream), CoinGecko and the chart sources: prices in French formats,
// a flash on a change, EUR/USD, the seven periods, the rate-limit wait, the three error texts,
// a drawn chart, and a phone width.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, freePort, root, scratchDir, keepShot, startExplorer, stopExplorer, waitListening,
} from './lib.mjs';

const work = scratchDir('brv-market-');

// The fakes, plain http:// and ws:// (TLS is the functional tests' concern).
const fakes = spawn('/usr/bin/python3', [path.join(root, 'tests/support/market_fakes.py'), work, '--plain'],
  { stdio: ['ignore', 'pipe', 'inherit'] });
const first = await new Promise((resolve, reject) => {
  readline.createInterface({ input: fakes.stdout }).once('line', resolve);
  fakes.once('exit', () => reject(new Error('market fakes ended')));
});
const { env: fakeEnv, control } = JSON.parse(first);
const setRoute = (p, status, body) => fetch(control + '/_control/route', {
  method: 'POST', body: JSON.stringify({ path: p, status, body: typeof body === 'string' ? body : JSON.stringify(body) }),
});
const sendStream = (message) => fetch(control + '/_control/send', {
  method: 'POST', body: JSON.stringify({ message: JSON.stringify(message) }),
});
const requests = async (p) => (await (await fetch(control + '/_control/requests')).json()).filter((r) => r[0] === p);

const rest = (sym, price, volume = '1000') => ({ symbol: sym, lastPrice: String(price), priceChangePercent: '-1.5',
  highPrice: String(price * 1.1), lowPrice: String(price * 0.9), quoteVolume: volume });
// EUR rate 1.2: ETH 3000 USDT is 2500 EUR; XRP 0.6 is 0.5 EUR.
await setRoute('/api/v3/ticker/24hr', 200, [
  { symbol: 'EURUSDT', lastPrice: '1.2' }, rest('BTCUSDT', 72000, '108000000'), rest('ETHUSDT', 3000), rest('XRPUSDT', 0.6, '13332.6'),
]);
const cg = (symbol, name, cap, rank) => ({ symbol, name, image: '', market_cap: cap, market_cap_rank: rank });
await setRoute('/api/v3/coins/markets', 200, [
  cg('btc', 'Bitcoin', 1.2e12, 1), cg('eth', 'Ethereum', 3e11, 2), cg('xrp', 'XRP', 0, 3),
]);
const start = 1_700_000_000_000;
await setRoute('/api/v3/coins/bitcoin/market_chart', 200,
  { prices: Array.from({ length: 500 }, (_, i) => [start + i * 3_600_000, 60000 + i]) });

const port = await freePort();
const explorer = startExplorer(work, port, { ...fakeEnv });
let context;
try {
  await waitListening(port, explorer);
  // The first fill and the enrichment run in the background: wait for the ranks.
  for (let i = 0; ; i++) {
    const list = await (await fetch(`http://127.0.0.1:${port}/api/tickers`)).json();
    if (list.length === 3 && list.every((t) => t.Rank > 0)) break;
    if (i > 200) throw new Error('market cache not filled');
    await new Promise((r) => setTimeout(r, 50));
  }

  context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  // The 60 s retry and the 15 s refresh are handed to the test instead of waited for.
  await page.addInitScript(() => {
    const setT = window.setTimeout;
    const setI = window.setInterval;
    window.__retries = [];
    window.setTimeout = (fn, ms, ...a) => (ms === 60000 ? window.__retries.push(fn) : setT(fn, ms, ...a));
    window.setInterval = (fn, ms, ...a) => {
      if (ms === 15000) window.__refresh = fn;
      return setI(fn, ms, ...a);
    };
  });

  await page.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'load' });
  const text = (id) => page.locator('#' + id).textContent();
  // The widget's chart, through Chart.js's own registry (null when none is drawn).
  const chartPoints = () => page.evaluate(() => window.Chart?.getChart('cwp-chart')?.data.datasets[0].data ?? null);
  const waitChart = (n) => page.waitForFunction((k) => window.Chart?.getChart('cwp-chart')?.data.labels.length === k, n);
  const noChart = () => page.evaluate(() => !window.Chart?.getChart('cwp-chart'));

  // Start: BTC (rank 1) first, the 1H chart from 60 candles.
  await waitChart(60);
  // French price formats, on the examples the widget must show (as the price axis writes them).
  const formats = await page.evaluate(() => [2500, 2700, 64800, 0.5, 0.001234, 1.5, undefined].map(
    (v) => Chart.getChart('cwp-chart').options.scales.y.ticks.callback(v)));
  assert.deepEqual(formats.map((s) => s.replace(/\s/g, ' ')),
    ['€2 500,00', '€2 700,00', '€64 800', '€0.5000', '€0.001234', '€1.50', '€—']);
  assert.equal(await text('cwp-name'), 'Bitcoin');
  assert.equal(await text('cwp-pair'), 'BTC / EUR');
  assert.equal((await text('cwp-price')).replace(/\s/g, ' '), '€60 000');
  assert.equal(await text('cwp-change'), '-1.50% (24h)');
  assert.equal(await page.getAttribute('#cwp-change', 'class'), 'cwp-change neg');
  assert.equal(await text('cwp-mcap'), '€1.20T');
  assert.equal(await text('cwp-vol'), '€100.00M');
  assert.equal(await text('cwp-rank'), '#1');
  assert.deepEqual(await page.$$eval('#cwp-select option', (os) => os.map((o) => o.textContent)),
    ['BTC — Bitcoin', 'ETH — Ethereum', 'XRP — XRP']);
  // Logo from the explorer's own icons (the enrichment gave no image); it loads.
  assert.match(await page.getAttribute('#cwp-logo', 'src'), /\/static\/vendor\/icons\/gh\/spothq\/cryptocurrency-icons@master\/32\/color\/btc\.png$/);
  await page.waitForFunction(() => document.getElementById('cwp-logo').naturalWidth === 32);
  const opts = await page.evaluate(() => {
    const chart = Chart.getChart('cwp-chart');
    return { y: chart.options.scales.y.position, color: chart.data.datasets[0].borderColor,
      label: chart.options.plugins.tooltip.callbacks.label({ parsed: { y: chart.data.datasets[0].data[0] * 1.1 } }) };
  });
  assert.equal(opts.y, 'right');
  assert.equal(opts.label, '€99.00  (+10.00%)');  // 108 USDT / 1.2 = 90 EUR, then +10 %
  // The canvas holds a drawing.
  assert.ok(await page.evaluate(() => {
    const c = document.getElementById('cwp-chart');
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < px.length; i += 4) if (px[i] !== 0) return true;
    return false;
  }), 'chart drawn');
  await keepShot(page.locator('.cwp'), 'market-widget.png');

  // Search hides the options that do not match; choosing ETH renders it in French grouping.
  await page.fill('#cwp-search', 'ETH');
  assert.deepEqual(await page.$$eval('#cwp-select option', (os) => os.map((o) => o.hidden)), [true, false, true]);
  await page.selectOption('#cwp-select', '1');
  await page.waitForFunction(() => document.getElementById('cwp-name').textContent === 'Ethereum');
  assert.equal((await text('cwp-price')).replace(/\s/g, ' '), '€2 500,00');
  await waitChart(60);

  // A stream update shows at the next refresh, with a flash upward, then one downward.
  await sendStream([{ s: 'ETHUSDT', c: '3120', P: '2', h: '1', l: '1', q: '1' }]);
  for (let i = 0; ; i++) {
    const eth = (await (await fetch(`http://127.0.0.1:${port}/api/tickers`)).json())[1];
    if (eth.Price === 2600) break;
    if (i > 200) throw new Error('stream update not seen');
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.evaluate(() => window.__refresh());
  await page.waitForFunction(() => document.getElementById('cwp-price').classList.contains('flash-up'));
  assert.equal((await text('cwp-price')).replace(/\s/g, ' '), '€2 600,00');
  assert.equal(await page.getAttribute('#cwp-change', 'class'), 'cwp-change pos');
  await page.waitForFunction(() => !document.getElementById('cwp-price').classList.contains('flash-up'));
  await sendStream([{ s: 'ETHUSDT', c: '2400', P: '2', h: '1', l: '1', q: '1' }]);
  await page.waitForFunction(async () => (await (await fetch('/api/tickers')).json())[1].Price === 2000);
  await page.evaluate(() => window.__refresh());
  await page.waitForFunction(() => document.getElementById('cwp-price').classList.contains('flash-down'));

  // USD: figures × 1.08 and the chart reloaded in dollars.
  const eurPoints = await chartPoints();
  await page.click('.cwp-cur:has-text("USD")');
  await page.waitForFunction(() => document.getElementById('cwp-pair').textContent === 'ETH / USD');
  assert.equal((await text('cwp-price')).replace(/\s/g, ' '), '$2 160,00');
  await page.waitForFunction((p0) => {
    const chart = window.Chart?.getChart('cwp-chart');
    return chart && Math.abs(chart.data.datasets[0].data[0] - p0 * 1.08) < 1e-9;
  }, eurPoints[0]);
  assert.equal(await page.locator('.cwp-cur.active').textContent(), 'USD');
  assert.equal(await text('cwp-mcap'), '$324.00B');
  await page.click('.cwp-cur:has-text("EUR")');
  await page.waitForFunction(() => document.getElementById('cwp-pair').textContent === 'ETH / EUR');

  // Back to BTC; every period asks the route with its interval; 500 points draw 167.
  await page.fill('#cwp-search', '');
  await page.selectOption('#cwp-select', '0');
  const seen = [];
  page.on('request', (req) => { if (req.url().includes('/api/chart')) seen.push(new URL(req.url()).searchParams.get('interval')); });
  for (const [label, interval] of [['4H', '4h'], ['1J', '1d'], ['7J', '7d'], ['3M', '90d'], ['1H', '1h'], ['1M', '30d']]) {
    await page.click(`.cwp-int:has-text("${label}")`);
    assert.equal(await page.locator('.cwp-int.active').textContent(), label);
    await page.waitForFunction(() => !!window.Chart?.getChart('cwp-chart'));
  }
  await waitChart(167);
  assert.deepEqual(seen.slice(-6), ['4h', '1d', '7d', '90d', '1h', '30d']);
  assert.equal((await page.evaluate(() => Chart.getChart('cwp-chart').data.labels[0])), '14/11');

  // 1A rate-limited: the waiting text, one retry 60 s later that then draws.
  await setRoute('/api/v3/coins/bitcoin/market_chart', 429, '{}');
  await page.click('.cwp-int:has-text("1A")');
  await page.waitForFunction(() => document.getElementById('cwp-chart-err').textContent !== '');
  assert.equal(await text('cwp-chart-err'), 'Données 1A temporairement indisponibles — réessai dans 60s');
  assert.equal(await page.evaluate(() => window.__retries.length), 1);
  await keepShot(page.locator('.cwp'), 'market-widget-ratelimit.png');
  await setRoute('/api/v3/coins/bitcoin/market_chart', 200, { prices: [[start, 50000], [start + 86_400_000, 40000]] });
  await page.evaluate(() => window.__retries.shift()());
  await waitChart(2);
  assert.equal(await text('cwp-chart-err'), '');
  assert.deepEqual(await page.evaluate(() => {
    const chart = Chart.getChart('cwp-chart');
    return [chart.data.datasets[0].borderColor, chart.data.labels[0]];
  }), ['#ff4444', 'nov. 23']);
  assert.equal((await requests('/api/v3/coins/bitcoin/market_chart')).filter((r) => r[1].days === '365').length, 2);

  // No points, then an answer that is not JSON (answered by the browser's route).
  await page.click('.cwp-int:has-text("1H")');
  await setRoute('/api/v3/klines', 200, '[]');
  await page.selectOption('#cwp-select', '2');  // XRP: nothing cached yet
  await page.waitForFunction(() => document.getElementById('cwp-chart-err').textContent !== '');
  assert.equal(await text('cwp-chart-err'), 'Aucune donnée disponible pour cet intervalle');
  assert.ok(await noChart(), "no other coin's chart under XRP's header");
  // XRP's figures: a small price, no market cap, a volume under a million.
  assert.deepEqual(await Promise.all(['cwp-price', 'cwp-high', 'cwp-mcap', 'cwp-vol'].map(
    async (id) => (await text(id)).replace(/\s/g, ' '))), ['€0.5000', '€0.5500', '—', '€12 345']);
  await page.route('**/api/chart?*', (r) => r.fulfill({ status: 502, body: '<html>bad gateway</html>' }));
  await page.click('.cwp-int:has-text("1J")');
  await page.waitForFunction(() => document.getElementById('cwp-chart-err').textContent === 'Erreur de chargement du graphique');
  await page.unroute('**/api/chart?*');

  // Prices not there yet (feeds off or not filled): the box says so, loads no chart library,
  // then fills its picker and draws once prices arrive, without a reload.
  const early = await context.newPage();
  let tickers = '[]';
  const libLoads = [];
  early.on('request', (r) => { if (r.url().includes('chart.umd')) libLoads.push(r.url()); });
  await early.route('**/api/tickers', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: tickers }));
  await early.addInitScript(() => {
    const setI = window.setInterval;
    window.setInterval = (fn, ms, ...a) => {
      if (ms === 15000) window.__refresh = fn;
      return setI(fn, ms, ...a);
    };
  });
  await early.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'load' });
  await early.waitForSelector('.cwp.cwp-empty');
  assert.ok(await early.isVisible('text=Cours indisponibles pour le moment.'));
  assert.ok(!(await early.isVisible('.cwp-live')) && !(await early.isVisible('#cwp-select')));
  assert.deepEqual(libLoads, [], 'no chart library for an empty box');
  tickers = JSON.stringify(await (await fetch(`http://127.0.0.1:${port}/api/tickers`)).json());
  await early.evaluate(() => window.__refresh());
  await early.waitForFunction(() => window.Chart?.getChart('cwp-chart') && document.querySelectorAll('#cwp-select option').length === 3);
  assert.ok(!(await early.isVisible('text=Cours indisponibles pour le moment.')));
  assert.equal(libLoads.length, 1);
  await early.close();

  // A phone: the widget fits the width.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click('.cwp-int:has-text("1H")');
  // Layout settles after the resize: wait for the widget to fit rather than sampling once.
  const fit = () => {
    const cwp = document.querySelector('.cwp');
    return { right: cwp.getBoundingClientRect().right, inner: window.innerWidth,
      scroll: cwp.scrollWidth, client: cwp.clientWidth };
  };
  await page.waitForFunction(() => {
    const cwp = document.querySelector('.cwp');
    return cwp.getBoundingClientRect().right <= window.innerWidth + 0.5 && cwp.scrollWidth <= cwp.clientWidth;
  }, null, { timeout: 15000 })
    .catch(async () => assert.fail('widget fits a phone: ' + JSON.stringify(await page.evaluate(fit))));
  await keepShot(page.locator('.cwp'), 'market-widget-phone.png');
  assert.deepEqual(errors, []);
  console.log('market widget: ok');
} finally {
  if (context) await context.close();
  await stopExplorer(explorer);
  fakes.kill();
}
