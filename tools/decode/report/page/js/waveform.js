// The waveform the page carries: coarse buckets (the levels each line took
// in each, and a pyramid of them two into one) and the detail, chunks of
// pieces of changes inflated when first drawn (at most kKeptChunks kept).
// DAT1 to DAT7 where the page has them (data.upper): their buckets beside,
// and a byte of their levels each entry of the detail.
define('waveform', () => {
  const data = use('data'), page = use('page');
  const { inflate, Reader, lowerBound } = use('bytes');
  const { tickTime } = use('time');
  const F = use('format');

  // The DAT lines beyond DAT0 the page has, and their lanes' names.
  const upper = data.upper || [];
  const upperLanes = upper.map((n) => 'DAT' + n);
  // Bytes a bucket of them takes: up to DAT4, one.
  const upperBytes = upper.length ? (Math.max(...upper) <= 4 ? 1 : 2) : 0;
  const coarse = { tick: data.coarse.bucketTicks, levels: [], upper: [] };
  const laneShift = { CLK: 0, CMD: 2, DAT0: 4 };
  // The line of a lane beyond DAT0: its n, or 0.
  const upperLine = (lane) => (lane.length > 3 && lane.startsWith('DAT') && lane !== 'DAT0' ? +lane.slice(3) : 0);
  // Levels a line takes over ticks [a, b) by the buckets: bit 1 low, bit 2 high.
  function coarseLevels(lane, a, b, level) {
    const n = upperLine(lane);
    const arr = n ? coarse.upper[level] : coarse.levels[level];
    if (!arr) return 0;
    const width = n ? upperBytes : 1, count = arr.length / width;
    const w = coarse.tick * 2 ** level;
    let i0 = Math.floor((a - data.firstTick) / w), i1 = Math.ceil((b - data.firstTick) / w);
    if (i1 <= 0 || i0 >= count) return 0;
    i0 = Math.max(0, i0); i1 = Math.min(count, Math.max(i1, i0 + 1));
    let bits = 0;
    if (!n) {
      for (let i = i0; i < i1; i++) bits |= arr[i];
      return (bits >> laneShift[lane]) & 3;
    }
    const shift = 2 * (n - 1), byte = shift >> 3, within = shift & 7;
    for (let i = i0; i < i1; i++) bits |= arr[i * width + byte];
    return (bits >> within) & 3;
  }
  // The pyramid's level for `ticksPerPx` ticks a pixel.
  const coarseLevel = (ticksPerPx) =>
    Math.max(0, Math.min(coarse.levels.length - 1, Math.floor(Math.log2(Math.max(ticksPerPx / coarse.tick, 1)))));

  const detail = { chunks: [], pieces: [], loaded: 0, loading: 0 };

  async function load() {
    detail.chunks = data.detail.chunks.map((c) => ({ cls: c.cls, first: c.first, end: c.end, data: c.data, state: null }));
    const [b, u] = await Promise.all([inflate(data.coarse.data), upperBytes ? inflate(data.coarse.upper) : null]);
    coarse.levels = [b];
    while (coarse.levels[coarse.levels.length - 1].length > 1) {
      const a = coarse.levels[coarse.levels.length - 1];
      const next = new Uint8Array((a.length + 1) >> 1);
      for (let i = 0; i < a.length; i++) next[i >> 1] |= a[i];
      coarse.levels.push(next);
    }
    if (!u) return;
    // The upper lines' pyramid, level by level beside the other.
    coarse.upper = [u];
    while (coarse.upper.length < coarse.levels.length) {
      const a = coarse.upper[coarse.upper.length - 1], count = a.length / upperBytes;
      const next = new Uint8Array(((count + 1) >> 1) * upperBytes);
      for (let i = 0; i < count; i++) for (let k = 0; k < upperBytes; k++) next[(i >> 1) * upperBytes + k] |= a[i * upperBytes + k];
      coarse.upper.push(next);
    }
  }

  const kKeptChunks = 160;
  let frameNo = 0;
  const nextFrame = () => ++frameNo;
  function readPieces(bytes, first, c) {
    const r = new Reader(bytes);
    let lastEnd = first;
    const out = [];
    while (!r.done) {
      const startTick = lastEnd + r.s();
      const endTick = startTick + r.u();
      const n = r.u();
      const body = new Reader(r.bytes(r.u()));
      const dts = new Reader(body.bytes(body.u()));
      const packed = body.bytes((n + 1) >> 1);
      // The upper lines' levels, a byte an entry.
      const levels = upper.length ? body.bytes(n) : null;
      const ticks = new Float64Array(n), flags = new Uint8Array(n);
      let t = startTick;
      for (let i = 0; i < n; i++) {
        t += dts.u();
        ticks[i] = t; flags[i] = i % 2 ? packed[i >> 1] >> 4 : packed[i >> 1] & 15;
      }
      out.push({ start: startTick, end: endTick, ticks, flags, upper: levels, chunk: c });
      lastEnd = endTick;
    }
    return out;
  }
  function loadChunk(c) {
    const chunk = detail.chunks[c];
    if (chunk.state) return chunk.loaded;
    chunk.state = 'loading';
    detail.loading++;
    return (chunk.loaded = inflate(chunk.data).then((bytes) => {
      detail.loading--;
      detail.pieces.push(...readPieces(bytes, chunk.first, c));
      chunk.state = 'ready';
      chunk.used = frameNo;
      detail.loaded++;
      evict();
      detail.pieces.sort((x, y) => x.start - y.start);
      page.draw();
    }, (e) => { detail.loading--; chunk.state = 'failed'; console.error('mmc-decode report: waveform chunk', c, String(e)); }));
  }
  // Resolves once the chunks over ticks [a, b] are decoded (at once where
  // they are, or none is kept there).
  function ensure(a, b) {
    const waits = [];
    detail.chunks.forEach((ch, c) => {
      if (ch.first <= b && ch.end >= a && ch.state !== 'ready' && ch.state !== 'failed') waits.push(loadChunk(c));
      if (ch.first <= b && ch.end >= a) ch.used = frameNo;
    });
    return waits.length ? Promise.all(waits).then(() => true) : null;
  }
  function evict() {
    const ready = detail.chunks.filter((ch) => ch.state === 'ready');
    if (ready.length <= kKeptChunks) return;
    ready.sort((x, y) => x.used - y.used);
    const gone = new Set();
    for (const ch of ready.slice(0, ready.length - kKeptChunks)) {
      if (ch.used === frameNo) break;
      ch.state = null;
      gone.add(detail.chunks.indexOf(ch));
      detail.loaded--;
    }
    detail.pieces = detail.pieces.filter((p) => !gone.has(p.chunk));
  }
  // The index of the first piece that ends after tick a (pieces do not overlap).
  function firstPiece(a) {
    let lo = 0, hi = detail.pieces.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (detail.pieces[m].end <= a) lo = m + 1; else hi = m; }
    return lo;
  }
  // The pieces overlapping ticks [a, b), loading the chunks they are in.
  function piecesIn(a, b) {
    for (let c = 0; c < detail.chunks.length; c++) {
      const ch = detail.chunks[c];
      if (ch.first < b && ch.end > a) { if (!ch.state) loadChunk(c); ch.used = frameNo; }
    }
    const out = [];
    for (let i = firstPiece(a); i < detail.pieces.length && detail.pieces[i].start < b; i++) out.push(detail.pieces[i]);
    return out;
  }
  // Accepted clock edges (the decoder's bit clock) within ticks [a, b], from
  // the detail: their host times, and the levels from each on (of the upper
  // lines apart).
  function edgesIn(a, b) {
    const times = [], levels = [], uppers = [];
    for (let k = firstPiece(a); k < detail.pieces.length && detail.pieces[k].start <= b; k++) {
      const p = detail.pieces[k];
      for (let i = lowerBound(p.ticks, p.ticks.length, a); i < p.ticks.length && p.ticks[i] <= b; i++) {
        if (!(p.flags[i] & F.flagAcceptedEdge)) continue;
        times.push(tickTime(p.ticks[i]));
        levels.push(p.flags[i]);
        uppers.push(p.upper ? p.upper[i] : 0);
      }
    }
    return { times, levels, uppers };
  }
  // Whether the detail kept covers ticks [a, b) (the chunks, loaded or not).
  function kept(a, b) {
    return detail.chunks.some((c) => c.first <= a && c.end >= b);
  }

  return { coarse, detail, upper, upperLanes, upperLine, load, coarseLevels, coarseLevel, piecesIn, edgesIn, ensure, kept,
    nextFrame, readPieces };
});
