// Home page market widget: coin picker, live price with flashes, 24-hour figures, EUR/USD and
// the price chart over seven periods. Its state stays inside this closure.
(() => {
  const CWP_USD_PER_EUR = 1.08;
  const CWP_RETRY_MS = 60000;
  const CWP_REFRESH_MS = 15000;
  const CWP_MAX_POINTS = 200;
  const CWP_INTERVALS = { '1H': '1h', '4H': '4h', '1J': '1d', '7J': '7d', '1M': '30d', '3M': '90d', '1A': '1y' };

  let cwpList = [];
  let cwpChart = null;
  let cwpCurrency = 'EUR';
  let cwpPeriod = '1H';
  let cwpPos = 0;
  let cwpTimer = null;
  let cwpShownPrice = 0;
  let cwpLoadSeq = 0;

  function fmtPrice(p) {
    if (typeof p !== 'number' || isNaN(p)) return '—';
    if (p >= 10000) return p.toLocaleString('fr-FR', { maximumFractionDigits: 0 });
    if (p >= 1000) return p.toLocaleString('fr-FR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    if (p >= 1) return p.toFixed(2);
    if (p >= 0.01) return p.toFixed(4);
    return p.toFixed(6);
  }

  function fmtLarge(n, sign) {
    if (!n || typeof n !== 'number' || isNaN(n)) return '—';
    if (n >= 1e12) return sign + (n / 1e12).toFixed(2) + 'T';
    if (n >= 1e9) return sign + (n / 1e9).toFixed(2) + 'B';
    if (n >= 1e6) return sign + (n / 1e6).toFixed(2) + 'M';
    return sign + n.toLocaleString('fr-FR');
  }

  function cwpSign() { return cwpCurrency === 'USD' ? '$' : '€'; }
  function cwpFx() { return cwpCurrency === 'USD' ? CWP_USD_PER_EUR : 1; }
  function cwpSet(id, text) { const el = document.getElementById(id); if (el) el.textContent = text; }

  async function cwpFetchTickers() {
    const list = await brvGetJSON('/api/tickers');
    return Array.isArray(list) ? list : [];
  }

  // The box says so when there is nothing to show (feeds off, or not filled yet), and fills its
  // picker as soon as prices arrive, without a reload.
  function cwpShowEmpty(empty) {
    const box = document.querySelector('.cwp');
    if (box) box.classList.toggle('cwp-empty', empty);
  }

  function cwpFillPicker() {
    const select = document.getElementById('cwp-select');
    const search = document.getElementById('cwp-search');
    if (!select) return;
    select.textContent = '';
    cwpList.forEach((t, i) => {
      const opt = brvEl('option', '', t.Symbol + ' — ' + t.Name);
      opt.value = String(i);
      select.appendChild(opt);
    });
  }

  // Takes a ticker list: the first non-empty one fills the picker and draws the first chart.
  function cwpTake(list) {
    const first = cwpList.length === 0 && list.length > 0;
    cwpList = list;
    cwpShowEmpty(cwpList.length === 0);
    if (first) {
      cwpPos = 0;
      cwpFillPicker();
      cwpRender();
      cwpLoadChart(cwpPeriod, document.querySelector('.cwp-int.active'));
    } else {
      cwpRender();
    }
  }

  async function cwpInit() {
    try {
      cwpTake(await cwpFetchTickers());
    } catch (e) {
      cwpShowEmpty(cwpList.length === 0);
    }
    if (cwpTimer) clearInterval(cwpTimer);
    cwpTimer = setInterval(async () => {
      try {
        cwpTake(await cwpFetchTickers());
      } catch (e) {
        // The next refresh tries again.
      }
    }, CWP_REFRESH_MS);
  }

  function cwpRender() {
    const t = cwpList[cwpPos];
    if (!t) return;
    const sign = cwpSign();
    const fx = cwpFx();

    const price = t.Price * fx;
    const priceEl = document.getElementById('cwp-price');
    if (priceEl) {
      priceEl.textContent = sign + fmtPrice(price);
      if (cwpShownPrice > 0 && price !== cwpShownPrice) {
        const cls = price > cwpShownPrice ? 'flash-up' : 'flash-down';
        priceEl.classList.remove('flash-up', 'flash-down');
        priceEl.classList.add(cls);
        setTimeout(() => priceEl.classList.remove(cls), 600);
      }
    }
    cwpShownPrice = price;

    const change = t.Change24h || 0;
    const changeEl = document.getElementById('cwp-change');
    if (changeEl) {
      changeEl.textContent = (change >= 0 ? '+' : '') + change.toFixed(2) + '% (24h)';
      changeEl.className = 'cwp-change ' + (change >= 0 ? 'pos' : 'neg');
    }

    const logo = document.getElementById('cwp-logo');
    if (logo) {
      logo.style.display = '';
      logo.src = t.Logo || '';
    }
    cwpSet('cwp-name', t.Name || t.Symbol);
    cwpSet('cwp-pair', t.Symbol + ' / ' + cwpCurrency);
    cwpSet('cwp-mcap', fmtLarge(t.MarketCap * fx, sign));
    cwpSet('cwp-vol', fmtLarge(cwpCurrency === 'USD' ? t.Volume24h : t.Volume24h / CWP_USD_PER_EUR, sign));
    cwpSet('cwp-high', sign + fmtPrice(t.High24h * fx));
    cwpSet('cwp-low', sign + fmtPrice(t.Low24h * fx));
    cwpSet('cwp-rank', t.Rank > 0 ? '#' + t.Rank : '—');
  }

  // Chart.js is fetched the first time a chart is drawn: a page with nothing to draw never loads it.
  let cwpChartLoading = null;
  function cwpChartLib() {
    if (window.Chart) return Promise.resolve(window.Chart);
    if (!cwpChartLoading) {
      cwpChartLoading = new Promise((resolve) => {
        const script = document.createElement('script');
        script.src = '/static/vendor/chart.umd.min.js';
        script.onload = () => resolve(window.Chart || null);
        script.onerror = () => {
          cwpChartLoading = null;  // the next chart tries again
          resolve(null);
        };
        document.head.appendChild(script);
      });
    }
    return cwpChartLoading;
  }

  // No chart stays under the header of another coin or period.
  function cwpDropChart() {
    if (cwpChart) {
      cwpChart.destroy();
      cwpChart = null;
    }
  }

  function cwpAxisLabel(label, ms) {
    const d = new Date(ms);
    if (label === '1H' || label === '4H' || label === '1J') {
      return d.toLocaleTimeString('fr-FR', { hour: '2-digit', minute: '2-digit' });
    }
    if (label === '3M' || label === '1A') {
      return d.toLocaleDateString('fr-FR', { month: 'short', year: '2-digit' });
    }
    return d.toLocaleDateString('fr-FR', { day: '2-digit', month: '2-digit' });
  }

  async function cwpLoadChart(label, button) {
    cwpPeriod = label;
    if (button) {
      document.querySelectorAll('.cwp-int').forEach((b) => b.classList.remove('active'));
      button.classList.add('active');
    }
    const t = cwpList[cwpPos];
    if (!t) return;
    const errEl = document.getElementById('cwp-chart-err');
    if (errEl) errEl.textContent = '';
    cwpDropChart();
    // Only the latest load may draw: a slow answer for an older period or coin is dropped.
    const seq = ++cwpLoadSeq;
    try {
      const interval = CWP_INTERVALS[label] || '7d';
      const id = t.CgID || String(t.Symbol).toLowerCase();
      const res = await fetch('/api/chart?id=' + encodeURIComponent(id) + '&interval=' + interval);
      const data = await res.json();
      if (seq !== cwpLoadSeq) return;
      if (data && data.error === 'rate_limit') {
        if (errEl) errEl.textContent = 'Données ' + label + ' temporairement indisponibles — réessai dans 60s';
        // A newer load (another period, coin or currency) cancels the retry.
        setTimeout(() => { if (seq === cwpLoadSeq) cwpLoadChart(label); }, CWP_RETRY_MS);
        return;
      }
      let points = data && Array.isArray(data.prices) ? data.prices : [];
      if (points.length === 0) {
        if (errEl) errEl.textContent = 'Aucune donnée disponible pour cet intervalle';
        return;
      }
      if (points.length > CWP_MAX_POINTS) {
        const step = Math.ceil(points.length / CWP_MAX_POINTS);
        points = points.filter((_, i) => i % step === 0);
      }
      const fx = cwpFx();
      const sign = cwpSign();
      const labels = points.map((p) => cwpAxisLabel(label, p[0]));
      const values = points.map((p) => p[1] * fx);
      const rising = values[values.length - 1] >= values[0];
      const line = rising ? '#00e85a' : '#ff4444';
      const fill = rising ? 'rgba(0,232,90,0.07)' : 'rgba(255,68,68,0.07)';

      const Chart = await cwpChartLib();
      if (seq !== cwpLoadSeq) return;
      if (!Chart) {
        if (errEl) errEl.textContent = 'Erreur de chargement du graphique';
        return;
      }
      Chart.defaults.font.family = 'Inter, sans-serif';
      cwpDropChart();
      const canvas = document.getElementById('cwp-chart');
      const grid = 'rgba(0,232,90,0.04)';
      const border = 'rgba(0,232,90,0.15)';
      const ticks = { color: '#2a6038', font: { family: 'JetBrains Mono', size: 10 } };
      cwpChart = new Chart(canvas, {
        type: 'line',
        data: {
          labels,
          datasets: [{
            data: values,
            borderColor: line,
            backgroundColor: fill,
            borderWidth: 2,
            pointRadius: 0,
            pointHoverRadius: 4,
            pointHoverBackgroundColor: line,
            fill: true,
            tension: 0.3,
          }],
        },
        options: {
          responsive: true,
          maintainAspectRatio: false,
          interaction: { mode: 'index', intersect: false },
          animation: { duration: 300 },
          plugins: {
            legend: { display: false },
            tooltip: {
              backgroundColor: 'rgba(7,16,9,0.95)',
              borderColor: 'rgba(0,232,90,0.3)',
              borderWidth: 1,
              titleColor: '#7ab98a',
              bodyColor: '#d4f5e0',
              padding: 10,
              callbacks: {
                label: (ctx) => {
                  const v = ctx.parsed.y;
                  const pct = (v - values[0]) / values[0] * 100;
                  return sign + fmtPrice(v) + '  (' + (pct >= 0 ? '+' : '') + pct.toFixed(2) + '%)';
                },
              },
            },
          },
          scales: {
            x: {
              ticks: { ...ticks, maxTicksLimit: 8, maxRotation: 0 },
              grid: { color: grid },
              border: { color: border },
            },
            y: {
              position: 'right',
              ticks: { ...ticks, maxTicksLimit: 6, callback: (v) => sign + fmtPrice(v) },
              grid: { color: grid },
              border: { color: border },
            },
          },
        },
      });
    } catch (e) {
      if (errEl && seq === cwpLoadSeq) errEl.textContent = 'Erreur de chargement du graphique';
    }
  }

  function setCurrency(currency, button) {
    cwpCurrency = currency;
    document.querySelectorAll('.cwp-cur').forEach((b) => b.classList.remove('active'));
    if (button) button.classList.add('active');
    cwpRender();
    cwpLoadChart(cwpPeriod);
  }

  // The controls, drawn with the page: the picker, its search, the currencies and the periods.
  function bindControls() {
    const select = document.getElementById('cwp-select');
    const search = document.getElementById('cwp-search');
    const logo = document.getElementById('cwp-logo');
    if (select) {
      select.addEventListener('change', () => {
        cwpPos = parseInt(select.value, 10) || 0;
        cwpRender();
        cwpLoadChart(cwpPeriod);
      });
    }
    if (select && search) {
      search.addEventListener('input', () => {
        const q = search.value.toLowerCase();
        for (const opt of select.options) opt.hidden = !opt.textContent.toLowerCase().includes(q);
      });
    }
    if (logo) logo.addEventListener('error', () => { logo.style.display = 'none'; });
    document.querySelectorAll('.cwp-cur').forEach((b) => {
      b.addEventListener('click', () => setCurrency(b.dataset.currency, b));
    });
    document.querySelectorAll('.cwp-int').forEach((b) => {
      b.addEventListener('click', () => cwpLoadChart(b.dataset.period, b));
    });
  }

  bindControls();
  // The home page's script starts the widget once the page is ready.
  window.brvMarketWidget = { start: cwpInit };
})();
