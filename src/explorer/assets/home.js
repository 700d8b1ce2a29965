// Home page: the bar of the block in progress follows the tip through /api/stats.
const BLOCK_INTERVAL = 180;

function drawBlockProgress() {
  const elapsed = Math.max(0, Math.floor(Date.now() / 1000) - _bpTs);
  const percent = Math.min(99, Math.floor(elapsed / BLOCK_INTERVAL * 100));
  const remaining = Math.max(0, BLOCK_INTERVAL - elapsed);
  const fill = document.getElementById('bp-fill');
  const text = document.getElementById('bp-time');
  if (fill) fill.style.width = percent + '%';
  if (!text) return;
  if (remaining === 0) text.textContent = 'Imminent...';
  else if (remaining < 60) text.textContent = 'Reste ~' + remaining + 's (' + percent + '%)';
  else text.textContent = 'Reste ~' + Math.ceil(remaining / 60) + 'min (' + percent + '%)';
}

async function refreshBlockProgress() {
  try {
    const res = await fetch('/api/stats');
    const s = await res.json();
    if (s.last_block !== _bpIdx) {
      _bpIdx = s.last_block;
      _bpTs = s.last_block_timestamp;
      document.getElementById('bp-next').textContent = '#' + (s.last_block + 1);
      document.getElementById('bp-diff').textContent = s.difficulty;
    }
    drawBlockProgress();
  } catch (e) {
    // The next refresh tries again.
  }
}

drawBlockProgress();
setInterval(refreshBlockProgress, 5000);
if (typeof cwpInit === 'function') cwpInit();
