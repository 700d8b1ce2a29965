// Mining page: fetches the work, runs the mining worker and submits the blocks it finds. Its
// state stays inside this closure.
(() => {
  // The page's data: whether a member is signed in, and the address their blocks pay.
  const { isMiner: IS_MINER, address: MINER_ADDR } = brvPageData('mine-data');
  const RATE_WINDOW_MS = 10000;
  const MAX_LOG_LINES = 80;

  let mineWorker = null;
  let mining = false;
  let job = null;
  let hashes = 0;
  let blocksFound = 0;
  let earned = 0;
  let arrivals = [];     // arrival times of the progress messages of the last 10 s
  let rateSince = 0;     // when hashing began: the window is shorter than 10 s before that
  let rateText = '0 H/s';

  function byId(id) { return document.getElementById(id); }

  function showMineTab(name) {
    for (const tab of ['browser', 'cli', 'guide']) {
      byId('tab-' + tab).classList.toggle('active', tab === name);
      byId('tabbtn-' + tab).classList.toggle('active', tab === name);
    }
  }

  function mineLog(text, cls) {
    const box = byId('m-log');
    box.appendChild(brvEl('div', cls, text));
    while (box.childElementCount > MAX_LOG_LINES) box.removeChild(box.firstElementChild);
    box.scrollTop = box.scrollHeight;
  }

  function storeState() {
    try {
      localStorage.setItem('mining_active', mining ? 'true' : 'false');
      // `beat`: other pages show the run as live only while this page keeps refreshing it.
      localStorage.setItem('mining_stats', JSON.stringify(
          {hashrate: rateText, blocks: blocksFound, earned: earned, address: MINER_ADDR, beat: Date.now()}));
    } catch (e) {
      // Storage refused (private mode): the reminder on other pages just stays hidden.
    }
  }

  function fetchWork() { return brvGetJSON('/api/mine/submit'); }

  function showReward(work) {
    byId('mine-reward-badge').textContent =
        'Récompense : ' + work.reward + ' BRV — Difficulté : ' + work.difficulty;
  }

  function setProgress(percent) { byId('m-prog').style.width = percent + '%'; }

  // Hashes per second over the last 10 s, or over the time mined when that is shorter.
  function hashRate(now) {
    while (arrivals.length && arrivals[0] <= now - RATE_WINDOW_MS) arrivals.shift();
    const windowMs = Math.min(RATE_WINDOW_MS, Math.max(1000, now - rateSince));
    return arrivals.length * 1000 / windowMs;
  }

  function rateFigure(rate) {
    return rate >= 10 ? String(Math.round(rate)) : rate.toFixed(1).replace(/\.0$/, '');
  }

  // The expected time to a block at this rate: a hash meets difficulty d once in 16^d.
  function blockEstimate(rate, difficulty) {
    if (!(rate > 0)) return '';
    const secs = Math.pow(16, Math.max(0, difficulty)) / rate;
    let figure;
    if (secs < 90) figure = Math.max(1, Math.round(secs)) + ' s';
    else if (secs < 90 * 60) figure = Math.round(secs / 60) + ' min';
    else if (secs < 48 * 3600) figure = Math.round(secs / 3600) + ' h';
    else figure = Math.round(secs / 86400).toLocaleString('fr-FR') + ' j';
    return '≈ ' + figure + ' par bloc à ce rythme';
  }

  // The kernel the worker hashes with, as it said when ready.
  function kernelText(msg) {
    const names = {
      simd: 'WebAssembly SIMD (' + msg.lanes + ' hashs à la fois)',
      fallback: 'hash-wasm (sans SIMD)',
    };
    const kinds = String(msg.kernel || '').split('+').map((k) => names[k] || k);
    const threads = Number(msg.threads) || 1;
    return 'Noyau scrypt : ' + kinds.join(' + ') + ' — ' + threads + ' thread' + (threads > 1 ? 's' : '');
  }

  function postJob() {
    mineWorker.postMessage({type: 'start', data: {
      index: job.last_index + 1,
      previousHash: job.last_hash,
      minerAddress: MINER_ADDR,
      difficulty: job.difficulty,
      transactions: jobLines(),
    }});
  }

  // The lines the block carries: the marker and the pending transfers the offer named (an older
  // server names none).
  function jobLines() {
    return Array.isArray(job.transactions) && job.transactions.length ?
      job.transactions : ['wasm-browser-mine'];
  }

  // A fresh job from the server, its reward shown; false, mining stopped, when it cannot be had.
  async function takeJob() {
    try {
      job = await fetchWork();
      showReward(job);
      return true;
    } catch (e) {
      mineLog('Erreur mineur : ' + e.message, 'log-error');
      stopMining();
      return false;
    }
  }

  // After a block: the next job from the server, and back to work if still mining.
  async function nextJob() {
    if (!(await takeJob())) return;
    if (mining && mineWorker) postJob();
  }

  async function submitBlock(found) {
    const body = {
      index: job.last_index + 1,
      timestamp: found.timestamp || Math.floor(Date.now() / 1000),
      previousHash: job.last_hash,
      hash: found.hash,
      nonce: found.nonce,
      minerAddress: MINER_ADDR,
      difficulty: job.difficulty,
      transactions: jobLines(),
    };
    let answer = null;
    let stale = false;
    try {
      const res = await fetch('/api/mine/submit', {
        method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
      });
      // 409: the job went stale while it was mined (another block took its height or its
      // transfers). Nothing the miner did wrong: on to the new job.
      stale = res.status === 409;
      answer = await res.json();
    } catch (e) {
      answer = {error: e.message};
    }
    if (answer && answer.success) {
      blocksFound += 1;
      earned += answer.reward;
      byId('m-blocks').textContent = blocksFound;
      byId('m-earned').textContent = earned;
      mineLog('✓ Bloc #' + answer.block + ' trouvé ! +' + answer.reward + ' BRV', 'log-success');
      setProgress(100);
      storeState();
    } else if (stale) {
      mineLog('Travail périmé : ' + (answer && answer.error || 'inconnue') + '. Nouveau travail demandé.', 'log-info');
    } else {
      // The worker stopped on its find: without a new job it would sit idle while the page says
      // it mines. A refused block moves on to the new tip.
      mineLog('Bloc refusé : ' + (answer && answer.error || 'inconnue'), 'log-error');
    }
    await nextJob();
  }

  function onWorkerMessage(e) {
    const msg = e.data || {};
    if (msg.type === 'ready') {
      mining = true;
      const btn = byId('btn-mine');
      btn.disabled = false;
      btn.textContent = 'Arrêter';
      btn.classList.add('mining');
      mineLog(kernelText(msg));
      mineLog('Démarrage — Bloc #' + (job.last_index + 1) + ', difficulté ' + job.difficulty);
      rateSince = Date.now();
      storeState();
      postJob();
    } else if (msg.type === 'progress') {
      hashes += 1;
      const now = Date.now();
      arrivals.push(now);
      const rate = hashRate(now);
      rateText = rateFigure(rate) + ' H/s';
      byId('m-hashes').textContent = hashes;
      byId('m-hashrate').textContent = rateText;
      byId('m-eta').textContent = blockEstimate(rate, job.difficulty);
      setProgress(Math.min(98, (Number(msg.nonce) % 50000) / 500));
      if (hashes % 20 === 0) storeState();
    } else if (msg.type === 'block_found') {
      submitBlock(msg.data || {});
    } else if (msg.type === 'error') {
      mineLog('Erreur mineur : ' + (msg.message || 'inconnue'), 'log-error');
      stopMining();
    }
  }

  function endWorker() {
    if (mineWorker) {
      mineWorker.terminate();
      mineWorker = null;
    }
  }

  // The heartbeat of a running miner, even between progress reports.
  setInterval(() => { if (mining) storeState(); }, 2000);

  function stopMining() {
    endWorker();
    mining = false;
    const btn = byId('btn-mine');
    btn.disabled = false;
    btn.textContent = 'Démarrer le minage';
    btn.classList.remove('mining');
    try { localStorage.setItem('mining_active', 'false'); } catch (e) { /* see storeState */ }
  }

  function workerURL() {
    // ?threads=N and ?kernel=fallback on the page are handed to the worker (a fixed number of
    // hashing sub-workers; hash-wasm's scrypt in place of ours).
    const asked = new URLSearchParams(location.search);
    const passed = new URLSearchParams();
    for (const key of ['threads', 'kernel']) {
      if (asked.get(key)) passed.set(key, asked.get(key));
    }
    const query = passed.toString();
    return '/static/mine.worker.js' + (query ? '?' + query : '');
  }

  async function startMining() {
    hashes = 0;
    blocksFound = 0;
    earned = 0;
    arrivals = [];
    rateText = '0 H/s';
    byId('m-hashrate').textContent = rateText;
    byId('m-hashes').textContent = '0';
    byId('m-blocks').textContent = '0';
    byId('m-earned').textContent = '0';
    byId('m-eta').textContent = '';
    setProgress(0);
    const btn = byId('btn-mine');
    btn.disabled = true;
    btn.textContent = 'Chargement...';
    mineLog('Chargement du mineur WASM...');
    if (!(await takeJob())) return;
    endWorker();
    try {
      mineWorker = new Worker(workerURL());
    } catch (e) {
      mineLog('Erreur Worker : ' + e.message, 'log-error');
      stopMining();
      return;
    }
    mineWorker.onmessage = onWorkerMessage;
    mineWorker.onerror = (e) => {
      mineLog('Erreur Worker : ' + (e.message || 'chargement impossible'), 'log-error');
      stopMining();
    };
    mineWorker.postMessage({type: 'init'});
  }

  function toggleMine() {
    if (!IS_MINER) {
      location.href = brvLoginHref();
      return;
    }
    if (mining) {
      if (mineWorker) mineWorker.postMessage({type: 'stop'});
      stopMining();
      mineLog('Minage arrêté.');
      return;
    }
    startMining();
  }

  for (const tab of ['browser', 'cli', 'guide']) {
    byId('tabbtn-' + tab).addEventListener('click', () => showMineTab(tab));
  }
  byId('btn-mine').addEventListener('click', toggleMine);

  fetchWork().then(showReward).catch(() => {});
})();
