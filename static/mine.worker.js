// Browser miner for Brimvale. The page talks to this worker with the messages
// init / start / stop and hears ready / progress / block_found / stopped / error.
//
// The worker spreads the search over one hashing sub-worker per logical core (at most 8, or the
// `threads` query parameter of its URL): sub-worker k of K tries the nonces k, k+K, k+2K...
// Every hash computed, by whichever sub-worker, is reported to the page as one "progress"
// message, so the page's "Hash testés" and rate figures count real hashes.
'use strict';

const SCRYPT_URL = '/static/vendor/scrypt.umd.min.js';
const SUB_NAME = 'brv-hasher';
const MAX_THREADS = 8;
const MARKER = 'wasm-browser-mine';

const encoder = new TextEncoder();
let scrypt = null;

function loadScrypt() {
  if (scrypt) return;
  importScripts(SCRYPT_URL);
  scrypt = self.hashwasm.scrypt;
}

// The block hash of a browser-mined block: scrypt(N=32768, r=8, p=1, 32 bytes) of
// index, timestamp, the block's lines joined with ";" (the marker, then the transfers it
// carries), previous hash, nonce and miner address, salted with the previous hash.
function blockHash(job, nonce, timestamp) {
  const input = String(job.index) + String(timestamp) + job.lines +
      job.previousHash + String(nonce) + job.minerAddress;
  return scrypt({
    password: encoder.encode(input),
    salt: encoder.encode(job.previousHash),
    costFactor: 32768,
    blockSize: 8,
    parallelism: 1,
    hashLength: 32,
    outputType: 'hex',
  });
}

// A hash-wasm call settles without a trip through the event loop, so a loop of awaited hashes
// would starve the message queue: "halt", the next "run" or "start" would never be delivered.
// A zero-delay MessageChannel round trip lets queued messages in between two hashes.
function yieldToQueue() {
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
    ch.port2.postMessage(null);
  });
}

function meetsDifficulty(hash, difficulty) {
  for (let i = 0; i < difficulty; i++) {
    if (hash.charAt(i) !== '0') return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Sub-worker: hashes one arithmetic sequence of nonces until told to stop.
// Messages: {type:'init'} -> ready | error; {type:'run', run, job, timestamp, first, step};
// {type:'halt'}. Reports {type:'hash', run, nonce, hash}.
function subWorker() {
  let current = 0;

  async function run(msg) {
    const id = msg.run;
    current = id;
    for (let nonce = msg.first; current === id; nonce += msg.step) {
      let hash;
      try {
        hash = await blockHash(msg.job, nonce, msg.timestamp);
      } catch (e) {
        self.postMessage({type: 'error', message: String(e && e.message || e)});
        return;
      }
      if (current !== id) return;
      self.postMessage({type: 'hash', run: id, nonce, hash});
      await yieldToQueue();
    }
  }

  self.onmessage = (e) => {
    const msg = e.data || {};
    if (msg.type === 'init') {
      try {
        loadScrypt();
        self.postMessage({type: 'ready'});
      } catch (err) {
        self.postMessage({type: 'error', message: String(err && err.message || err)});
      }
    } else if (msg.type === 'run') {
      run(msg);
    } else if (msg.type === 'halt') {
      current = 0;
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Coordinator: the worker the page created.
function coordinator() {
  let hashers = [];      // sub-workers, or [] when this worker hashes by itself
  let runId = 0;         // the job being mined; 0 when idle
  let runs = 0;          // jobs started so far: every job gets an id no earlier job had
  let job = null;
  let timestamp = 0;

  function threadCount() {
    const asked = parseInt(new URL(self.location.href).searchParams.get('threads') || '', 10);
    const cores = self.navigator && self.navigator.hardwareConcurrency || 1;
    const n = asked > 0 ? asked : cores;
    return Math.max(1, Math.min(MAX_THREADS, n));
  }

  function fail(message) {
    halt();
    self.postMessage({type: 'error', message});
  }

  function halt() {
    runId = 0;
    for (const w of hashers) w.postMessage({type: 'halt'});
  }

  // One hash computed by someone: report it, and finish the job when it meets the difficulty.
  function onHash(id, nonce, hash) {
    if (id !== runId) return;
    self.postMessage({type: 'progress', nonce});
    if (meetsDifficulty(hash, job.difficulty)) {
      halt();
      self.postMessage({type: 'block_found', data: {hash, nonce, timestamp}});
    }
  }

  function startSubWorkers(count) {
    return new Promise((resolve, reject) => {
      let waiting = count;
      for (let k = 0; k < count; k++) {
        const w = new Worker(self.location.href, {name: SUB_NAME});
        w.onmessage = (e) => {
          const msg = e.data || {};
          if (msg.type === 'ready') {
            if (--waiting === 0) resolve();
          } else if (msg.type === 'hash') {
            onHash(msg.run, msg.nonce, msg.hash);
          } else if (msg.type === 'error') {
            if (waiting > 0) reject(new Error(msg.message));
            else fail(msg.message);
          }
        };
        w.onerror = (e) => {
          e.preventDefault();
          const message = e.message || 'sous-worker en échec';
          if (waiting > 0) reject(new Error(message));
          else fail(message);
        };
        hashers.push(w);
        w.postMessage({type: 'init'});
      }
    });
  }

  // Hashing in this worker itself, for browsers without nested workers.
  async function runHere(id) {
    for (let nonce = 0; runId === id; nonce++) {
      let hash;
      try {
        hash = await blockHash(job, nonce, timestamp);
      } catch (e) {
        fail(String(e && e.message || e));
        return;
      }
      onHash(id, nonce, hash);
      await yieldToQueue();
    }
  }

  async function init() {
    try {
      loadScrypt();
    } catch (e) {
      self.postMessage({type: 'error', message: String(e && e.message || e)});
      return;
    }
    if (typeof Worker === 'function') {
      try {
        await startSubWorkers(threadCount());
      } catch (e) {
        for (const w of hashers) w.terminate();
        hashers = [];
      }
    }
    self.postMessage({type: 'ready'});
  }

  function start(data) {
    halt();
    job = {
      index: Number(data.index),
      previousHash: String(data.previousHash),
      minerAddress: String(data.minerAddress),
      difficulty: Number(data.difficulty) || 0,
      lines: (Array.isArray(data.transactions) && data.transactions.length ?
        data.transactions : [MARKER]).map(String).join(';'),
    };
    timestamp = Math.floor(Date.now() / 1000);
    // A fresh id, so that a hash of an earlier job still in flight is never taken for this one.
    runId = ++runs;
    const id = runId;
    if (hashers.length === 0) {
      runHere(id);
      return;
    }
    hashers.forEach((w, k) => w.postMessage(
        {type: 'run', run: id, job, timestamp, first: k, step: hashers.length}));
  }

  self.onmessage = (e) => {
    const msg = e.data || {};
    if (msg.type === 'init') {
      init();
    } else if (msg.type === 'start') {
      start(msg.data || {});
    } else if (msg.type === 'stop') {
      halt();
      self.postMessage({type: 'stopped'});
    }
  };
}

if (self.name === SUB_NAME) subWorker(); else coordinator();
