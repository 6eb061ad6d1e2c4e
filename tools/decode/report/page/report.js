// The report page's script: reads the data the page carries (JSON, with
// deflated columns in base64), draws the timeline and fills the record list.
// No library, nothing from the network: the browser's DecompressionStream
// undoes the deflate. window.mmcReport is the page's state, for tests too.
'use strict';
(() => {
  const started = performance.now();
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const $ = (id) => document.getElementById(id);

  // ---- bytes

  function fromBase64(s) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(s);
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  async function inflate(b64) {
    const stream = new Blob([fromBase64(b64)]).stream().pipeThrough(new DecompressionStream('deflate-raw'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  // LEB128 varints (as Numbers: exact to 2^53) and the signed ones, zigzag.
  class Reader {
    constructor(bytes) { this.b = bytes; this.p = 0; }
    get done() { return this.p >= this.b.length; }
    byte() { return this.b[this.p++]; }
    u() {
      let b = this.b[this.p++];
      if (b < 128) return b;
      let v = b & 127, m = 128;
      for (;;) {
        b = this.b[this.p++];
        v += (b & 127) * m;
        if (b < 128) return v;
        m *= 128;
      }
    }
    s() { const v = this.u(); return v % 2 ? -(v + 1) / 2 : v / 2; }
    bytes(n) { const out = this.b.subarray(this.p, this.p + n); this.p += n; return out; }
  }

  // A buffer of columns: their count, then each as its length and bytes.
  function columns(bytes) {
    const r = new Reader(bytes);
    const n = r.u();
    const out = [];
    for (let i = 0; i < n; i++) out.push(new Reader(r.bytes(r.u())));
    return out;
  }

  // ---- time

  const P = data.tickToHost[0], Q = data.tickToHost[1];
  const hostPerTick = P / Q;
  const tickTime = (tick) => tick * hostPerTick;
  const hostTick = (t) => t / hostPerTick;

  // Host units to picoseconds, exact, then as mmc-decode prints times: in
  // Numbers while they are exact, else in BigInts.
  function exactTime(t) {
    if (!data.hostToPs) return `${t} ${data.unit}`;
    const [p, q] = data.hostToPs;
    if (q === 1 && t >= 0 && t * p <= Number.MAX_SAFE_INTEGER) return engineeringSafe(t * p);
    const ps = BigInt(Math.round(t)) * BigInt(p);
    return engineering(ps / BigInt(q) - (ps < 0n && ps % BigInt(q) !== 0n ? 1n : 0n));
  }
  const unitsSafe = [[1e12, 12, 's'], [1e9, 9, 'ms'], [1e6, 6, 'us'], [1e3, 3, 'ns']];
  function engineeringSafe(v) {
    for (const [scale, digits, name] of unitsSafe) {
      if (v < scale) continue;
      let frac = String(v % scale).padStart(digits, '0');
      while (frac.length > 3 && frac.endsWith('000')) frac = frac.slice(0, -3);
      return `${Math.floor(v / scale)}.${frac} ${name}`;
    }
    return `${v} ps`;
  }
  function engineering(ps) {
    const neg = ps < 0n;
    const v = neg ? -ps : ps;
    const units = [[1000000000000n, 12, 's'], [1000000000n, 9, 'ms'], [1000000n, 6, 'us'], [1000n, 3, 'ns']];
    for (const [scale, digits, name] of units) {
      if (v < scale) continue;
      let frac = (v % scale).toString().padStart(digits, '0');
      while (frac.length > 3 && frac.endsWith('000')) frac = frac.slice(0, -3);
      return `${neg ? '-' : ''}${v / scale}.${frac} ${name}`;
    }
    return `${neg ? '-' : ''}${v} ps`;
  }
  // Rounded, for the axis and the window: host units to "1.25 ms".
  const psPerHost = data.hostToPs ? data.hostToPs[0] / data.hostToPs[1] : null;
  function shortTime(t, digits = 4) {
    if (psPerHost === null) return `${+t.toPrecision(digits)} ${data.unit}`;
    const s = t * psPerHost * 1e-12;
    const a = Math.abs(s);
    const [k, name] = a >= 1 ? [1, 's'] : a >= 1e-3 ? [1e3, 'ms'] : a >= 1e-6 ? [1e6, 'us'] : a >= 1e-9 ? [1e9, 'ns'] : [1e12, 'ps'];
    return `${+(s * k).toPrecision(digits)} ${name}`;
  }

  // ---- text as the plug-in printed it: bytes, shown as mmc-decode's text
  // output shows them (control characters and bytes above 0x7E as \xHH).

  function latin1(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
    return s;
  }
  function shown(s) {
    return s.replace(/[\x00-\x1f\x7f-\xff\\]/g, (c) => c === '\\' ? '\\\\' : '\\x' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  }

  // ---- the data

  const frameMode = data.mode === 'frames';
  let loaded = false;
  const start = data.start, end = Math.max(data.end, data.start + 1);
  let meanings = [];
  const problemCodes = data.problemCodes;

  // The listed records: index, time, span, kind, command; text, marks,
  // meaning and bits decoded a chunk at a time when shown.
  const list = {
    n: data.list.count, index: null, time: null, span: null, kind: null, cmd: null,
    chunkOf: null, chunks: [], search: null,
  };
  function loadList(parts) {
    const n = list.n;
    list.index = new Float64Array(n); list.time = new Float64Array(n); list.span = new Float64Array(n);
    list.kind = new Uint8Array(n); list.cmd = new Uint8Array(n); list.chunkOf = new Uint32Array(n);
    let at = 0;
    parts.forEach((bytes, c) => {
      const cols = columns(bytes);
      const meta = list.chunks[c];
      let idx = meta.first, t = 0;
      meta.start = at;
      for (let k = 0; k < meta.count; k++, at++) {
        idx += k === 0 ? 0 : cols[0].u() + 1;
        if (k === 0) cols[0].u();
        t += cols[1].s();
        list.index[at] = idx; list.time[at] = t;
        list.kind[at] = cols[2].byte(); list.cmd[at] = cols[3].byte();
        list.chunkOf[at] = c;
      }
      meta.cols = cols.slice(4);
    });
  }
  // Text, marks, meaning and bits of the records of one chunk (kept, unless
  // `keep` is false and they were not kept before).
  function chunkDetail(c, keep = true) {
    const meta = list.chunks[c];
    if (meta.rows) return meta.rows;
    const [bits, text, marks, meaning] = meta.cols.map((r) => new Reader(r.b));
    const rows = [];
    let last = '';
    for (let k = 0; k < meta.count; k++) {
      const at = meta.start + k;
      const kind = list.kind[at];
      let b;
      if (kind & 4) { const value = bits.byte(); b = { value, position: bits.u() }; }
      else b = bits.bytes(kind & 8 ? 16 : 6);
      const common = text.u(), rest = text.u();
      const t = last.slice(0, common) + latin1(text.bytes(rest));
      last = t;
      const m = [];
      let off = 0;
      for (let i = marks.u(); i > 0; i--) { off += marks.u(); m.push([off, marks.u()]); }
      rows.push({ text: t, marks: m, meaning: meaning.u(), bits: b });
    }
    if (keep) meta.rows = rows;
    return rows;
  }
  const rowDetail = (pos) => chunkDetail(list.chunkOf[pos])[pos - list.chunks[list.chunkOf[pos]].start];
  const meaningOf = (pos) => { const id = rowDetail(pos).meaning; return id ? meanings[id - 1] : null; };
  function listedPos(recordIndex) {
    let lo = 0, hi = list.n;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (list.index[mid] < recordIndex) lo = mid + 1; else hi = mid; }
    return lo < list.n && list.index[lo] === recordIndex ? lo : -1;
  }

  // Frames of the timeline (frame mode): every record as far as the page goes.
  const frames = { n: 0, time: null, span: null, kind: null, cmd: null };
  // Blocks of data bytes (byte mode).
  const runs = { n: 0, first: null, count: null, time: null, length: null, cmd: null, arg: null };
  const problems = { n: 0, index: null, time: null, codes: [] };

  // Detail of the waveform: chunks of pieces, inflated when first needed.
  const detail = { chunks: [], pieces: [], loaded: 0 };

  // ---- coarse buckets and their pyramid

  const coarse = { tick: data.coarse.bucketTicks, levels: [] };

  // ---- loading

  async function load() {
    const jobs = [];
    list.chunks = data.list.chunks.concat(data.list.extras).map((c) => ({ first: c.first, count: c.count }));
    jobs.push(Promise.all(data.list.chunks.concat(data.list.extras).map((c) => inflate(c.data))).then(loadList));
    jobs.push(inflate(data.list.spans));
    jobs.push(inflate(data.meanings).then((b) => { meanings = JSON.parse(new TextDecoder().decode(b)); }));
    jobs.push(inflate(data.problems.data).then((b) => {
      const [idx, time, codes] = columns(b);
      const n = problems.n = data.problems.count;
      problems.index = new Float64Array(n); problems.time = new Float64Array(n);
      let i = 0, t = 0;
      for (let k = 0; k < n; k++) {
        i += idx.u(); t += time.s();
        problems.index[k] = i; problems.time[k] = t;
        const c = [];
        for (let m = codes.u(); m > 0; m--) c.push(problemCodes[codes.u()]);
        problems.codes.push(c);
      }
    }));
    jobs.push(inflate(data.coarse.data).then((b) => {
      coarse.levels = [b];
      while (coarse.levels[coarse.levels.length - 1].length > 1) {
        const a = coarse.levels[coarse.levels.length - 1];
        const next = new Uint8Array((a.length + 1) >> 1);
        for (let i = 0; i < a.length; i++) next[i >> 1] |= a[i];
        coarse.levels.push(next);
      }
    }));
    if (frameMode) {
      frames.n = data.frames.count;
      frames.time = new Float64Array(frames.n); frames.span = new Float64Array(frames.n);
      frames.kind = new Uint8Array(frames.n); frames.cmd = new Uint8Array(frames.n);
      jobs.push(Promise.all(data.frames.chunks.map((c) => inflate(c.data))).then((parts) => {
        let at = 0;
        parts.forEach((bytes, c) => {
          const [time, kind, cmd, span] = columns(bytes);
          let t = 0;
          for (let k = 0; k < data.frames.chunks[c].count; k++, at++) {
            t += time.s();
            frames.time[at] = t; frames.kind[at] = kind.byte(); frames.cmd[at] = cmd.byte(); frames.span[at] = span.u() - 1;
          }
        });
      }));
    } else {
      runs.n = data.runs.count;
      jobs.push(Promise.all(data.runs.chunks.map((c) => inflate(c.data))).then((parts) => {
        const n = runs.n;
        Object.assign(runs, { first: new Float64Array(n), count: new Uint32Array(n), time: new Float64Array(n),
          length: new Float64Array(n), cmd: new Uint8Array(n), arg: new Uint32Array(n) });
        for (const bytes of parts) {
          const [first, count, time, length, cmd, arg] = columns(bytes);
          let f = 0, t = 0;
          for (let k = 0; k < n; k++) {
            f += first.u(); t += time.s();
            runs.first[k] = f; runs.count[k] = count.u(); runs.time[k] = t; runs.length[k] = length.s();
            runs.cmd[k] = cmd.byte(); runs.arg[k] = arg.u();
          }
        }
      }));
    }
    detail.chunks = data.detail.chunks.map((c) => ({ cls: c.cls, first: c.first, end: c.end, data: c.data, state: null }));
    const results = await Promise.all(jobs);
    const spans = new Reader(results[1]);
    for (let k = 0; k < list.n; k++) list.span[k] = spans.u() - 1;
  }

  // The pieces of one chunk: ticks and flags of their changes. At most
  // kKeptChunks are kept decoded; those least recently drawn go first.
  const kKeptChunks = 160;
  let frameNo = 0;
  function loadChunk(c) {
    const chunk = detail.chunks[c];
    if (chunk.state) return;
    chunk.state = 'loading';
    inflate(chunk.data).then((bytes) => {
      const r = new Reader(bytes);
      let lastEnd = chunk.first;
      while (!r.done) {
        const startTick = lastEnd + r.s();
        const endTick = startTick + r.u();
        const n = r.u();
        const body = new Reader(r.bytes(r.u()));
        const dts = new Reader(body.bytes(body.u()));
        const packed = body.bytes(body.b.length - body.p);
        const ticks = new Float64Array(n), flags = new Uint8Array(n);
        let t = startTick;
        for (let i = 0; i < n; i++) {
          t += dts.u();
          ticks[i] = t; flags[i] = i % 2 ? packed[i >> 1] >> 4 : packed[i >> 1] & 15;
        }
        detail.pieces.push({ start: startTick, end: endTick, ticks, flags, chunk: c });
        lastEnd = endTick;
      }
      chunk.state = 'ready';
      chunk.used = frameNo;
      detail.loaded++;
      evict();
      detail.pieces.sort((x, y) => x.start - y.start);
      draw();
    }, (e) => { chunk.state = 'failed'; console.error('mmc-decode report: waveform chunk', c, String(e)); });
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

  // ---- the view

  const view = { t0: start, t1: end };
  const minSpan = Math.max(hostPerTick * 4, 1e-9);
  function setView(t0, t1) {
    let span = Math.max(t1 - t0, minSpan);
    const full = (end - start) * 1.05;
    if (span > full) span = full;
    let a = (t0 + t1) / 2 - span / 2;
    const lo = start - (end - start) * 0.025, hi = end + (end - start) * 0.025;
    if (a < lo) a = lo;
    if (a + span > hi) a = hi - span;
    view.t0 = a; view.t1 = a + span;
    draw();
  }
  const fit = () => setView(start - (end - start) * 0.01, end + (end - start) * 0.01);
  function zoom(factor, at) {
    const c = at === undefined ? (view.t0 + view.t1) / 2 : at;
    setView(c - (c - view.t0) / factor, c + (view.t1 - c) / factor);
  }
  function pan(fraction) {
    const d = (view.t1 - view.t0) * fraction;
    setView(view.t0 + d, view.t1 + d);
  }

  // ---- drawing

  const wave = $('wave'), over = $('overview');
  const colours = { CLK: '#44546a', CMD: '#b4560a', DAT0: '#1f7a55' };
  const laneMask = { CLK: 1, CMD: 2, DAT0: 4 };
  const rows = frameMode
    ? [['axis', 22], ['CLK', 30], ['CMD', 30], ['frames', 30], ['DAT0', 30], ['pad', 8]]
    : [['axis', 22], ['CLK', 30], ['CMD', 30], ['DAT0', 30], ['bytes', 30], ['pad', 8]];
  const rowY = {};
  { let y = 0; for (const [name, h] of rows) { rowY[name] = [y, h]; y += h; } wave.setAttribute('height', y); wave.style.height = y + 'px'; }
  const labelW = 56;
  // Where the plot lies on the page: its left edge and width in CSS pixels
  // (inside the canvas's border, past the lane labels).
  function plot() {
    const r = wave.getBoundingClientRect();
    return { left: r.left + wave.clientLeft + labelW, top: r.top + wave.clientTop, width: Math.max(200, wave.clientWidth) - labelW - 4 };
  }
  const timeAt = (clientX) => { const p = plot(); return view.t0 + (clientX - p.left) / p.width * (view.t1 - view.t0); };
  const clientX = (t) => { const p = plot(); return p.left + (t - view.t0) / (view.t1 - view.t0) * p.width; };
  const boxes = []; // drawn this frame: [x0, x1, y0, y1, record]

  let drawPending = false;
  function draw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => { drawPending = false; render(); });
  }

  function sizeCanvas(c) {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(200, c.clientWidth), h = +c.getAttribute('height');
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
      c.style.height = h + 'px';
    }
    const g = c.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    return [g, w, h];
  }

  // Levels a line takes over ticks [a, b) by the coarse buckets: bit 1 low, bit 2 high.
  function coarseLevels(lane, a, b, level) {
    const arr = coarse.levels[level];
    if (!arr) return 0;
    const w = coarse.tick * 2 ** level;
    let i0 = Math.floor((a - data.firstTick) / w), i1 = Math.ceil((b - data.firstTick) / w);
    if (i1 <= 0 || i0 >= arr.length) return 0;
    i0 = Math.max(0, i0); i1 = Math.min(arr.length, Math.max(i1, i0 + 1));
    let bits = 0;
    for (let i = i0; i < i1; i++) bits |= arr[i];
    const shift = lane === 'CLK' ? 0 : lane === 'CMD' ? 2 : 4;
    return (bits >> shift) & 3;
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
  // Finer than a bucket a pixel, the changes themselves show more.
  const detailNear = (ticksPerPx) => ticksPerPx < coarse.tick;

  function drawLane(g, lane, x0, w, t0, t1) {
    const [y, h] = rowY[lane];
    const top = y + 6, bottom = y + h - 6;
    const mask = laneMask[lane];
    g.font = '12px "DejaVu Sans", sans-serif';
    if (lane === 'DAT0' && !data.channels.DAT0) {
      g.fillStyle = '#9aa5b1';
      g.fillText('no DAT0 channel: held high', x0 + 6, y + h / 2 + 4);
    }
    g.strokeStyle = colours[lane];
    g.fillStyle = colours[lane] + '40';
    g.lineWidth = 1.25;
    const pxHost = (t1 - t0) / w;
    const ticksPerPx = pxHost / hostPerTick;
    const xOf = (tick) => x0 + (tickTime(tick) - t0) / pxHost;
    // One pixel column where the line took both levels.
    const band = (px) => { g.fillRect(px, top, 1, bottom - top); g.moveTo(px, top); g.lineTo(px + 1, top); g.moveTo(px, bottom); g.lineTo(px + 1, bottom); };
    // Pixels [pa, pb) from the coarse buckets.
    const level = Math.max(0, Math.min(coarse.levels.length - 1, Math.floor(Math.log2(Math.max(ticksPerPx / coarse.tick, 1)))));
    const coarseSpan = (pa, pb) => {
      let prev = 0;
      g.beginPath();
      for (let px = pa; px < pb; px++) {
        const a = hostTick(t0 + (px - x0) * pxHost), b = hostTick(t0 + (px + 1 - x0) * pxHost);
        const s = coarseLevels(lane, a, b, level);
        if (s === 3) band(px);
        if (s === 1 || s === 2) {
          const yy = s === 2 ? top : bottom;
          if (prev !== s && prev !== 0) { g.moveTo(px + 0.5, top); g.lineTo(px + 0.5, bottom); }
          g.moveTo(px, yy); g.lineTo(px + 1, yy);
        }
        prev = s;
      }
      g.stroke();
    };
    const a = hostTick(t0), b = hostTick(t1);
    if (!detailNear(ticksPerPx)) { coarseSpan(x0, x0 + w); return; }
    let px = x0;
    for (const p of piecesIn(a, b)) {
      const pa = Math.max(x0, Math.floor(xOf(p.start))), pb = Math.min(x0 + w, Math.ceil(xOf(p.end)));
      if (pa > px) coarseSpan(px, pa);
      // The changes of the piece in view, as steps; where several fall in
      // one pixel, that pixel as a band.
      const n = p.ticks.length;
      let i = 0, hi = n;
      while (i < hi) { const m = (i + hi) >> 1; if (p.ticks[m] <= a) i = m + 1; else hi = m; }
      i = Math.max(0, i - 1);
      g.beginPath();
      let lv = p.flags[i] & mask;
      let x = Math.max(pa, xOf(p.ticks[i]));
      g.moveTo(x, lv ? top : bottom);
      let column = -1; // a pixel already shown as a band
      for (i = i + 1; i < n && p.ticks[i] < b + 1; i++) {
        const next = p.flags[i] & mask;
        if (next === lv) continue;
        const xi = xOf(p.ticks[i]);
        const col = Math.floor(xi);
        if (col === column) { lv = next; continue; }
        if (col === Math.floor(x) && i + 1 < n && Math.floor(xOf(p.ticks[i + 1])) === col) {
          g.lineTo(xi, lv ? top : bottom);
          band(col);
          column = col;
          lv = next;
          x = col + 1;
          g.moveTo(x, lv ? top : bottom);
          continue;
        }
        g.lineTo(xi, lv ? top : bottom);
        g.lineTo(xi, next ? top : bottom);
        lv = next;
        x = xi;
      }
      g.lineTo(Math.min(pb, x0 + w), lv ? top : bottom);
      g.stroke();
      px = Math.max(px, pb);
    }
    if (px < x0 + w) coarseSpan(px, x0 + w);
  }

  // Accepted clock edges (the decoder's bit clock) within ticks [a, b], from the detail.
  function edgesIn(a, b) {
    const out = [];
    for (let k = firstPiece(a); k < detail.pieces.length && detail.pieces[k].start <= b; k++) {
      const p = detail.pieces[k];
      let i = 0, hi = p.ticks.length;
      while (i < hi) { const m = (i + hi) >> 1; if (p.ticks[m] < a) i = m + 1; else hi = m; }
      for (; i < p.ticks.length && p.ticks[i] <= b; i++) if (p.flags[i] & 8) out.push(tickTime(p.ticks[i]));
    }
    return out;
  }

  const fill = { cmd: '#dbe9f7', resp: '#ddf0e0', byte: '#ece3f7', block: '#f1ecf9', bad: '#fbd9d6' };
  const edge = { cmd: '#1f5f99', resp: '#2b7a3d', byte: '#6a4b9c', block: '#8d7bb0', bad: '#c62828' };

  // A record's box: its bit cells around the accepted edges it spans.
  function recordBox(time, span, edges, endsAt) {
    if (span < 0) { const w = (view.t1 - view.t0) / 400; return [time - w, time + w, 0]; }
    const period = edges > 1 ? span / (edges - 1) : 0;
    const first = endsAt ? time - span : time;
    return [first - period / 2, first + span + period / 2, period];
  }

  function shortLabel(kind, cmd, pos) {
    if (kind & 4) {
      if (pos >= 0) { const d = rowDetail(pos).bits; return '0x' + d.value.toString(16).toUpperCase().padStart(2, '0'); }
      return 'byte';
    }
    const dir = kind & 3;
    if (pos >= 0) {
      const m = meaningOf(pos);
      if (m && m.c) return dir === 1 ? m.c + (m.n ? ' ' + m.n : '') : (m.r || 'resp') + ' ' + m.c;
    }
    return dir === 1 ? 'CMD' + cmd : dir === 0 ? 'resp' : '?';
  }

  // The value of bit cell i (0 = the first) of a listed record, or null.
  function bitValue(pos, kind, edges, i) {
    const d = rowDetail(pos).bits;
    if (kind & 4) return (d.value >> (7 - i)) & 1;
    const n = edges - 1 - i; // register bit
    if (n > (kind & 8 ? 127 : 47) || n < 0) return null;
    return (d[n >> 3] >> (n & 7)) & 1;
  }

  function drawBox(g, row, x0, w, t0, t1, rec) {
    const [y, h] = rowY[row];
    const pxHost = (t1 - t0) / w;
    const [a, b, period] = recordBox(rec.time, rec.span, rec.edges, rec.endsAt);
    let xa = x0 + (a - t0) / pxHost, xb = x0 + (b - t0) / pxHost;
    if (xb < x0 || xa > x0 + w) return;
    if (xb - xa < 1) xb = xa + 1;
    const style = rec.bad ? 'bad' : rec.style;
    const top = y + 4, height = h - 8;
    g.fillStyle = fill[style];
    g.strokeStyle = edge[style];
    g.lineWidth = 1;
    g.fillRect(xa, top, xb - xa, height);
    if (xb - xa > 3) g.strokeRect(xa + 0.5, top + 0.5, xb - xa - 1, height - 1);
    if (rec.pos >= 0 && rec.pos === selected) {
      g.strokeStyle = '#000'; g.lineWidth = 2.5;
      g.strokeRect(xa - 1, top - 2, xb - xa + 2, height + 4);
      g.lineWidth = 1;
    }
    boxes.push([xa, xb, top, top + height, rec]);
    // Bit cells, when there is room for them.
    const cellPx = period / pxHost;
    if (period > 0 && cellPx >= 4 && rec.edges > 1) {
      const first = rec.endsAt ? rec.time - rec.span : rec.time;
      let e = edgesIn(hostTick(first) - 1, hostTick(first + rec.span) + 1);
      if (e.length !== rec.edges) e = Array.from({ length: rec.edges }, (_, i) => first + i * period);
      g.strokeStyle = edge[style] + '90';
      g.beginPath();
      for (let i = 1; i < e.length; i++) {
        const x = x0 + ((e[i - 1] + e[i]) / 2 - t0) / pxHost;
        if (x < x0 || x > x0 + w) continue;
        g.moveTo(x + 0.5, top + 2); g.lineTo(x + 0.5, top + height - 2);
      }
      g.stroke();
      if (cellPx >= 11 && rec.pos >= 0) {
        g.fillStyle = '#1d232a';
        g.font = '11px "DejaVu Sans Mono", monospace';
        g.textAlign = 'center';
        for (let i = 0; i < e.length; i++) {
          const x = x0 + (e[i] - t0) / pxHost;
          if (x < x0 - 10 || x > x0 + w + 10) continue;
          const v = bitValue(rec.pos, rec.kind, rec.edges, i);
          if (v !== null) g.fillText(String(v), x, top + height / 2 + 4);
        }
        g.textAlign = 'left';
        return;
      }
    }
    // The label: the plug-in's text where it fits, else a short one.
    const room = Math.min(xb, x0 + w) - Math.max(xa, x0) - 6;
    if (room < 14) return;
    g.font = '11px "DejaVu Sans Mono", monospace';
    g.fillStyle = '#1d232a';
    let label = rec.label();
    if (rec.pos >= 0) {
      const full = shown(rowDetail(rec.pos).text).trim();
      if (g.measureText(full).width <= room) label = full;
    }
    if (g.measureText(label).width > room) {
      const perChar = g.measureText('M').width;
      label = label.slice(0, Math.max(0, Math.floor(room / perChar) - 1)) + '…';
      if (label.length < 2) return;
    }
    g.save();
    g.beginPath(); g.rect(Math.max(xa, x0), top, room + 6, height); g.clip();
    g.fillText(label, Math.max(xa, x0) + 3, top + height / 2 + 4);
    g.restore();
  }

  // Index of the first element of sorted `arr` (n used) at or after t.
  function lowerBound(arr, n, t) {
    let lo = 0, hi = n;
    while (lo < hi) { const m = (lo + hi) >> 1; if (arr[m] < t) lo = m + 1; else hi = m; }
    return lo;
  }

  // The records of a row in view: boxes when there are few, else a mark per pixel.
  function drawRecords(g, row, x0, w, t0, t1) {
    const pxHost = (t1 - t0) / w;
    const items = [];
    const maxBoxes = 3000;
    const margin = (t1 - t0) * 0.02 + 1;
    if (frameMode) {
      const i0 = lowerBound(frames.time, frames.n, t0 - margin - maxSpan.frames);
      const i1 = lowerBound(frames.time, frames.n, t1 + margin);
      if (i1 - i0 > maxBoxes) return density(g, row, x0, w, t0, t1, frames.time, frames.n, (i) => frames.kind[i] & 0x80);
      for (let i = i0; i < i1; i++) {
        const kind = frames.kind[i] & 0x7f;
        const pos = listedPos(i);
        const dir = kind & 3;
        items.push({ time: frames.time[i], span: frames.span[i], edges: kind & 8 ? 136 : 48, endsAt: false, kind,
          bad: (frames.kind[i] & 0x80) !== 0, style: dir === 1 ? 'cmd' : 'resp', pos, record: i,
          label: () => shortLabel(kind, frames.cmd[i], pos) });
      }
    } else {
      // Blocks, then the bytes the list holds where they are wide enough.
      const r0 = lowerBound(runs.time, runs.n, t0 - margin - maxSpan.runs), r1 = lowerBound(runs.time, runs.n, t1 + margin);
      const bytePx = runs.n ? (runs.length[0] / Math.max(runs.count[0] - 1, 1)) / pxHost : 0;
      if (r1 - r0 > maxBoxes) return density(g, row, x0, w, t0, t1, runs.time, runs.n, () => false);
      const byteBoxes = bytePx >= 3;
      for (let i = r0; i < r1; i++) {
        const n = runs.count[i];
        // From the first bit of its first byte (7 bits before that byte ends)
        // to the end of its last byte.
        const period = n > 1 ? runs.length[i] / (n - 1) : 0; // a byte
        items.push({ time: runs.time[i] - period * 7 / 8, span: period > 0 ? runs.length[i] + period * 7 / 8 : -1,
          edges: n * 8, endsAt: false, kind: 4, bad: false, style: 'block', pos: -1, record: runs.first[i], block: i,
          label: () => `CMD${runs.cmd[i]} block: ${n} bytes` });
      }
      if (byteBoxes) {
        const l0 = lowerBound(list.time, list.n, t0 - margin), l1 = lowerBound(list.time, list.n, t1 + margin);
        for (let p = l0; p < l1 && p - l0 < maxBoxes; p++) {
          const kind = list.kind[p];
          items.push({ time: list.time[p], span: list.span[p], edges: 8, endsAt: true, kind, bad: isProblem(list.index[p]),
            style: 'byte', pos: p, record: list.index[p], label: () => shortLabel(kind, list.cmd[p], p) });
        }
      }
    }
    for (const rec of items) drawBox(g, row, x0, w, t0, t1, rec);
  }
  const maxSpan = { frames: 0, runs: 0 };

  function density(g, row, x0, w, t0, t1, times, n, bad) {
    const [y, h] = rowY[row];
    const pxHost = (t1 - t0) / w;
    for (let px = 0; px < w; px++) {
      const a = t0 + px * pxHost, i = lowerBound(times, n, a);
      if (i >= n || times[i] >= a + pxHost) continue;
      const j = lowerBound(times, n, a + pxHost);
      let isBad = false;
      for (let k = i; k < j && k < i + 64; k++) if (bad(k)) { isBad = true; break; }
      g.fillStyle = isBad ? edge.bad : (row === 'frames' ? edge.cmd : edge.block) + 'b0';
      g.fillRect(x0 + px, y + 6, 1, h - 12);
    }
  }

  function problemMarks(g, row, x0, w, t0, t1) {
    if (!problems.n) return;
    const [y] = rowY[row];
    const pxHost = (t1 - t0) / w;
    const i0 = lowerBound(problems.time, problems.n, t0), i1 = lowerBound(problems.time, problems.n, t1);
    g.fillStyle = edge.bad;
    let lastX = -2;
    for (let i = i0; i < i1; i++) {
      const x = Math.round(x0 + (problems.time[i] - t0) / pxHost);
      if (x === lastX) continue;
      lastX = x;
      g.beginPath(); g.moveTo(x - 4, y); g.lineTo(x + 4, y); g.lineTo(x, y + 5); g.fill();
    }
  }

  function niceStep(span, px) {
    const raw = span / Math.max(1, px / 110);
    const p = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }

  function drawAxis(g, x0, w, t0, t1) {
    const [y, h] = rowY.axis;
    const pxHost = (t1 - t0) / w;
    // Steps in seconds (or host units without a time base).
    const perSecond = psPerHost === null ? 1 : 1e12 / psPerHost;
    const stepS = niceStep((t1 - t0) / perSecond, w);
    const step = stepS * perSecond;
    g.strokeStyle = '#c3cbd3'; g.fillStyle = '#5d6975'; g.font = '11px "DejaVu Sans", sans-serif';
    g.beginPath();
    for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
      const x = Math.round(x0 + (t - t0) / pxHost) + 0.5;
      g.moveTo(x, y + h - 6); g.lineTo(x, wave.clientHeight);
      g.fillText(shortTime(t, 6), x + 3, y + 12);
    }
    g.stroke();
  }

  function render() {
    frameNo++;
    const [g, W] = sizeCanvas(wave);
    g.clearRect(0, 0, W, +wave.getAttribute('height'));
    boxes.length = 0;
    const x0 = labelW, w = W - labelW - 4;
    const { t0, t1 } = view;
    drawAxis(g, x0, w, t0, t1);
    const recRow = frameMode ? 'frames' : 'bytes';
    for (const lane of ['CLK', 'CMD', 'DAT0', recRow]) {
      const [y, h] = rowY[lane];
      g.fillStyle = '#5d6975';
      g.font = '12px "DejaVu Sans", sans-serif';
      g.fillText(lane, 4, y + h / 2 + 4);
    }
    g.save();
    g.beginPath(); g.rect(x0, 0, w, +wave.getAttribute('height')); g.clip();
    for (const lane of ['CLK', 'CMD', 'DAT0']) drawLane(g, lane, x0, w, t0, t1);
    drawRecords(g, recRow, x0, w, t0, t1);
    problemMarks(g, recRow, x0, w, t0, t1);
    g.restore();
    renderOverview();
    $('range').textContent = `${shortTime(t0, 6)} – ${shortTime(t1, 6)}  (${shortTime(t1 - t0, 3)} across)`;
  }

  function renderOverview() {
    const [g, W, H] = sizeCanvas(over);
    g.clearRect(0, 0, W, H);
    const x0 = 4, w = W - 8;
    const pxTicks = (data.endTick - data.firstTick) / w;
    const level = Math.max(0, Math.min(coarse.levels.length - 1, Math.floor(Math.log2(Math.max(pxTicks / coarse.tick, 1)))));
    const laneRows = [['CLK', 4], ['CMD', 14], ['DAT0', 24]];
    for (const [lane, y] of laneRows) {
      g.fillStyle = colours[lane];
      for (let px = 0; px < w; px++) {
        const a = data.firstTick + px * pxTicks;
        const s = coarseLevels(lane, a, a + pxTicks, level);
        if (s === 3) g.fillRect(x0 + px, y, 1, 8);
        else if (s === 2) g.fillRect(x0 + px, y, 1, 1.5);
        else if (s === 1) g.fillRect(x0 + px, y + 6.5, 1, 1.5);
      }
    }
    const xOf = (t) => x0 + (t - start) / (end - start) * w;
    // Where the waveform is kept change by change, and where the list reaches.
    g.fillStyle = '#7a8896';
    for (const c of detail.chunks) g.fillRect(xOf(tickTime(c.first)), 35, Math.max(1, xOf(tickTime(c.end)) - xOf(tickTime(c.first))), 2);
    g.fillStyle = edge.bad;
    let lastX = -1;
    for (let i = 0; i < problems.n; i++) {
      const x = Math.round(xOf(problems.time[i]));
      if (x === lastX) continue;
      lastX = x;
      g.fillRect(x, 32, 1.5, 10);
    }
    const a = xOf(view.t0), b = xOf(view.t1);
    g.fillStyle = 'rgba(31, 95, 153, 0.12)';
    g.fillRect(a, 0, Math.max(2, b - a), H);
    g.strokeStyle = '#1f5f99'; g.lineWidth = 1.5;
    g.strokeRect(a, 1, Math.max(2, b - a), H - 2);
  }

  // ---- the header

  const fmtCount = (n) => n.toLocaleString('en-US');
  function fact(dl, label, value, key, bad) {
    const dt = document.createElement('dt'); dt.textContent = label;
    const dd = document.createElement('dd'); dd.dataset.key = key;
    if (value instanceof Node) dd.appendChild(value); else dd.textContent = value;
    if (bad) dd.classList.add('bad');
    dl.append(dt, dd);
  }
  function header() {
    $('title').textContent = data.file;
    document.title = `${data.file} - mmc-decode report`;
    const facts = $('facts');
    const a = document.createElement('dl'), b = document.createElement('dl'), c = document.createElement('dl');
    fact(a, 'file', data.path, 'file');
    fact(a, 'format', data.format, 'format');
    fact(a, 'sample rate', data.sampleRate ? rate(data.sampleRate) : 'not stated', 'rate');
    fact(a, 'samples', fmtCount(data.samples), 'samples');
    fact(a, 'duration', exactTime(end - start), 'duration');
    const ch = (name) => { const x = data.channels[name]; return x ? `${x.name} (${x.index})` : 'none: held high'; };
    fact(b, 'CLK', ch('CLK'), 'clk');
    fact(b, 'CMD', ch('CMD'), 'cmd');
    fact(b, 'DAT0', ch('DAT0'), 'dat0');
    fact(b, 'mode', frameMode ? 'CMD frames' : 'DAT0 data bytes (--view-dat)', 'mode');
    fact(b, 'time unit', data.unit, 'unit');
    const k = data.counts;
    fact(c, 'records', fmtCount(k.records), 'records');
    if (frameMode) {
      fact(c, 'commands', fmtCount(k.commands), 'commands');
      fact(c, 'responses', `${fmtCount(k.responses)}${k.long ? ` (${fmtCount(k.long)} of 136 bits)` : ''}`, 'responses');
    } else {
      fact(c, 'data bytes', fmtCount(k.bytes), 'bytes');
      fact(c, 'blocks', fmtCount(k.blocks), 'blocks');
    }
    const codes = Object.keys(data.problemCounts);
    if (!codes.length) fact(c, 'problems', 'none found', 'problems');
    else {
      const span = document.createElement('span');
      codes.forEach((code, i) => {
        if (i) span.append(', ');
        const link = document.createElement('a');
        link.textContent = `${code}: ${fmtCount(data.problemCounts[code])}`;
        link.title = 'Show the first';
        link.addEventListener('click', () => showProblem(code));
        span.append(link);
      });
      fact(c, 'problems', span, 'problems', true);
    }
    facts.append(a, b, c);
    for (const note of data.notes) { const li = document.createElement('li'); li.textContent = note; $('notes').append(li); }
  }
  function rate(hz) {
    for (const [k, u] of [[1e9, 'GHz'], [1e6, 'MHz'], [1e3, 'kHz']]) if (hz >= k) return `${+(hz / k).toPrecision(10)} ${u}`;
    return `${hz} Hz`;
  }

  // ---- the record list

  const listEl = $('list'), rowsEl = $('rows'), sizer = $('sizer');
  const rowH = 22;
  let filtered = null; // positions shown, or null: all
  let selected = -1;
  const shownCount = () => (filtered ? filtered.length : list.n);
  const shownAt = (i) => (filtered ? filtered[i] : i);
  // Browsers cap an element's height: past that, the scroll bar is scaled.
  const maxHeight = 8e6;
  function layoutList() {
    const n = shownCount();
    sizer.style.height = Math.min(n * rowH, maxHeight) + 'px';
    renderRows();
    const records = (k) => `${fmtCount(k)} record${k === 1 ? '' : 's'}`;
    $('shown').textContent = filtered ? `${fmtCount(n)} of ${records(list.n)}` : records(n) +
      (list.n < data.counts.records ? ` listed of ${fmtCount(data.counts.records)}` : '');
  }
  function firstRowShown() {
    const n = shownCount(), visible = Math.ceil(listEl.clientHeight / rowH);
    if (n * rowH <= maxHeight) return Math.floor(listEl.scrollTop / rowH);
    const f = listEl.scrollTop / Math.max(1, maxHeight - listEl.clientHeight);
    return Math.floor(f * Math.max(0, n - visible));
  }
  function rowTop(i) {
    const n = shownCount();
    if (n * rowH <= maxHeight) return i * rowH;
    return listEl.scrollTop + (i - firstRowShown()) * rowH;
  }
  function isProblem(recordIndex) {
    return lowerBound(problems.index, problems.n, recordIndex) < problems.n &&
      problems.index[lowerBound(problems.index, problems.n, recordIndex)] === recordIndex;
  }
  function meaningText(m) {
    if (!m) return ['', '', ''];
    const name = [m.c, m.n].filter(Boolean).join(' ') + (m.r ? ` → ${m.r}` : '');
    const fields = (m.f || []).map(([k, v]) => `${k}=${v}`).join(', ');
    return [name, fields, (m.p || []).join(', ')];
  }
  function textSpans(el, text, marks) {
    // The text in the colours of the plug-in's attributes.
    let at = 0, code = 0;
    const put = (to) => {
      if (to <= at) return;
      const s = document.createElement('span');
      if (code) s.className = 'a' + code;
      s.textContent = shown(text.slice(at, to));
      el.append(s);
      at = to;
    };
    for (const [off, c] of marks) { put(off); code = c; }
    put(text.length);
  }
  function renderRows() {
    if (!loaded) return;
    const first = firstRowShown();
    const n = shownCount();
    const count = Math.min(n - first, Math.ceil(listEl.clientHeight / rowH) + 2);
    rowsEl.textContent = '';
    for (let i = first; i < first + count; i++) {
      const pos = shownAt(i);
      const d = rowDetail(pos);
      const m = d.meaning ? meanings[d.meaning - 1] : null;
      const [name, fields, probs] = meaningText(m);
      const row = document.createElement('div');
      row.className = 'row' + (pos === selected ? ' sel' : '') + (probs ? ' problem' : '');
      row.style.top = rowTop(i) + 'px';
      row.dataset.pos = pos;
      row.dataset.record = list.index[pos];
      const cells = ['c-n', 'c-t', 'c-x', 'c-m', 'c-f', 'c-p'].map((cls) => {
        const s = document.createElement('span'); s.className = cls; row.append(s); return s;
      });
      cells[0].textContent = list.index[pos];
      cells[1].textContent = exactTime(list.time[pos]);
      textSpans(cells[2], d.text, d.marks);
      cells[2].title = shown(d.text);
      cells[3].textContent = name; cells[3].title = name;
      cells[4].textContent = fields; cells[4].title = fields;
      cells[5].textContent = probs;
      rowsEl.append(row);
    }
  }
  listEl.addEventListener('scroll', renderRows);
  rowsEl.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (row) select(+row.dataset.pos, true);
  });

  function rowText(pos, d) {
    const [name, fields, probs] = meaningText(d.meaning ? meanings[d.meaning - 1] : null);
    return `${list.index[pos]} ${exactTime(list.time[pos])} ${shown(d.text)} ${name} ${fields} ${probs}`.toLowerCase();
  }
  // The text of every listed record, one string a chunk, for the filter.
  function searchIndex() {
    if (list.search) return list.search;
    list.search = list.chunks.map((meta, c) => {
      const rows = chunkDetail(c, false);
      const offsets = new Uint32Array(meta.count + 1);
      const parts = [];
      let length = 0;
      for (let k = 0; k < meta.count; k++) {
        offsets[k] = length;
        const text = rowText(meta.start + k, rows[k]) + '\n';
        parts.push(text);
        length += text.length;
      }
      offsets[meta.count] = length;
      return { s: parts.join(''), offsets, start: meta.start };
    });
    return list.search;
  }
  function applyFilter() {
    const words = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) { filtered = null; layoutList(); return; }
    const out = [];
    for (const c of searchIndex()) {
      let at = 0;
      for (;;) {
        const hit = c.s.indexOf(words[0], at);
        if (hit < 0) break;
        const k = lowerBound(c.offsets, c.offsets.length, hit + 1) - 1;
        const row = c.s.slice(c.offsets[k], c.offsets[k + 1]);
        if (words.every((w) => row.includes(w))) out.push(c.start + k);
        at = c.offsets[k + 1];
      }
    }
    filtered = Uint32Array.from(out.sort((x, y) => x - y));
    listEl.scrollTop = 0;
    layoutList();
  }
  $('filter').addEventListener('input', applyFilter);

  function scrollToRow(pos) {
    let i = pos;
    if (filtered) { i = lowerBound(filtered, filtered.length, pos); if (filtered[i] !== pos) return false; }
    const n = shownCount();
    if (n * rowH <= maxHeight) {
      const top = i * rowH;
      if (top < listEl.scrollTop || top + rowH > listEl.scrollTop + listEl.clientHeight)
        listEl.scrollTop = Math.max(0, top - listEl.clientHeight / 2);
    } else {
      const visible = Math.ceil(listEl.clientHeight / rowH);
      listEl.scrollTop = (Math.max(0, i - visible / 2) / Math.max(1, n - visible)) * (maxHeight - listEl.clientHeight);
    }
    renderRows();
    return true;
  }

  // The record at listed position `pos`: its row chosen, the timeline on it.
  function select(pos, centre) {
    if (pos < 0 || pos >= list.n) return;
    selected = pos;
    if (!scrollToRow(pos)) { $('filter').value = ''; filtered = null; layoutList(); scrollToRow(pos); }
    else renderRows();
    if (centre) centreOn(pos);
    else draw();
    const d = rowDetail(pos);
    $('status').textContent = `#${list.index[pos]}  ${exactTime(list.time[pos])}  ${shown(d.text)}`;
  }
  function centreOn(pos) {
    const kind = list.kind[pos];
    const edges = kind & 4 ? 8 : kind & 8 ? 136 : 48;
    const [a, b] = recordBox(list.time[pos], list.span[pos], edges, (kind & 4) !== 0);
    let span = view.t1 - view.t0;
    // Zoom in where the record would be hard to see, out where it would not fit.
    if ((b - a) / span < 0.02 || b - a > span * 0.9) span = (b - a) * 4;
    const c = (a + b) / 2;
    setView(c - span / 2, c + span / 2);
  }
  function showProblem(code) {
    for (let i = 0; i < problems.n; i++) {
      if (code && !problems.codes[i].includes(code)) continue;
      const pos = listedPos(problems.index[i]);
      if (pos >= 0) { select(pos, true); return; }
    }
  }
  function nextProblem() {
    const mid = selected >= 0 ? list.index[selected] : -1;
    for (let i = 0; i < problems.n; i++) {
      if (problems.index[i] <= mid) continue;
      const pos = listedPos(problems.index[i]);
      if (pos >= 0) { select(pos, true); return; }
    }
    showProblem(null);
  }

  // ---- input

  function hit(x, y) {
    for (let i = boxes.length - 1; i >= 0; i--) {
      const [a, b, c, d, rec] = boxes[i];
      if (x >= a - 1 && x <= b + 1 && y >= c && y <= d) return rec;
    }
    return null;
  }
  function clickBox(x, y) {
    const rec = hit(x, y);
    if (!rec) return;
    if (rec.pos >= 0) { select(rec.pos, false); return; }
    const pos = listedPos(rec.record);
    if (pos >= 0) { select(pos, false); return; }
    $('status').textContent = rec.block !== undefined
      ? `CMD${runs.cmd[rec.block]} ARG(0x${runs.arg[rec.block].toString(16).toUpperCase().padStart(8, '0')}): ${runs.count[rec.block]} bytes from record #${rec.record}` +
        (listedPos(rec.record) < 0 ? ' (not in the list; zoom in for its bytes where listed)' : '')
      : `record #${rec.record} is not in this page's list (see the notes above)`;
  }
  wave.addEventListener('wheel', (e) => {
    e.preventDefault();
    if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
      pan((e.shiftKey ? e.deltaY : e.deltaX) / plot().width);
      return;
    }
    zoom(Math.exp(-e.deltaY * 0.002), timeAt(e.clientX));
  }, { passive: false });
  let drag = null;
  wave.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    drag = { x: e.clientX, y: e.clientY, t0: view.t0, t1: view.t1, moved: false };
    wave.setPointerCapture(e.pointerId);
  });
  wave.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const dx = e.clientX - drag.x;
    if (Math.abs(dx) > 3) { drag.moved = true; wave.classList.add('dragging'); }
    if (!drag.moved) return;
    const d = dx / plot().width * (drag.t1 - drag.t0);
    setView(drag.t0 - d, drag.t1 - d);
  });
  wave.addEventListener('pointerup', (e) => {
    if (!drag) return;
    const p = plot();
    if (!drag.moved) clickBox(e.clientX - p.left + labelW, e.clientY - p.top);
    drag = null;
    wave.classList.remove('dragging');
  });
  let overDrag = false;
  const overviewTo = (e) => {
    const r = over.getBoundingClientRect();
    const t = start + (e.clientX - r.left - over.clientLeft - 4) / (over.clientWidth - 8) * (end - start);
    const span = view.t1 - view.t0;
    setView(t - span / 2, t + span / 2);
  };
  over.addEventListener('pointerdown', (e) => { overDrag = true; over.setPointerCapture(e.pointerId); overviewTo(e); });
  over.addEventListener('pointermove', (e) => { if (overDrag) overviewTo(e); });
  over.addEventListener('pointerup', () => { overDrag = false; });
  $('zoom-in').addEventListener('click', () => zoom(2));
  $('zoom-out').addEventListener('click', () => zoom(0.5));
  $('zoom-fit').addEventListener('click', fit);
  $('pan-left').addEventListener('click', () => pan(-0.25));
  $('pan-right').addEventListener('click', () => pan(0.25));
  $('next-problem').addEventListener('click', nextProblem);
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
    const keys = {
      '+': () => zoom(2), '=': () => zoom(2), '-': () => zoom(0.5), '_': () => zoom(0.5), '0': fit,
      ArrowLeft: () => pan(-0.25), ArrowRight: () => pan(0.25),
      Home: () => setView(start, start + (view.t1 - view.t0)), End: () => setView(end - (view.t1 - view.t0), end),
      n: nextProblem, '/': () => $('filter').focus(),
      ArrowDown: () => select(Math.min(list.n - 1, selected + 1), true), ArrowUp: () => select(Math.max(0, selected - 1), true),
    };
    const f = keys[e.key];
    if (!f) return;
    e.preventDefault();
    f();
  });
  window.addEventListener('resize', () => draw());
  new ResizeObserver(() => renderRows()).observe(listEl);

  // ---- start

  const state = {
    data, view: () => ({ t0: view.t0, t1: view.t1 }), setView, fit, zoom, pan, select, selected: () => selected,
    listed: () => list.n, shownRows: shownCount, recordIndex: (pos) => list.index[pos], recordTime: (pos) => list.time[pos],
    recordBox: (pos) => { const k = list.kind[pos]; return recordBox(list.time[pos], list.span[pos], k & 4 ? 8 : k & 8 ? 136 : 48, (k & 4) !== 0); },
    detailChunksLoaded: () => detail.loaded, boxesDrawn: () => boxes.length, timeAt, clientX,
    rowTop: (row) => plot().top + rowY[row][0], rowHeight: (row) => rowY[row][1],
    loadMs: null,
  };
  window.mmcReport = state;
  state.ready = load().then(() => {
    loaded = true;
    for (let i = 0; i < frames.n; i++) maxSpan.frames = Math.max(maxSpan.frames, frames.span[i] * 1.1);
    for (let i = 0; i < runs.n; i++) maxSpan.runs = Math.max(maxSpan.runs, runs.length[i] * 1.2);
    header();
    layoutList();
    fit();
    return new Promise((resolve) => requestAnimationFrame(() => {
      render();
      state.loadMs = performance.now();
      state.scriptMs = performance.now() - started;
      document.body.dataset.ready = '1';
      resolve(state.loadMs);
    }));
  });
  state.ready.catch((e) => {
    // Said on the page too: a reader without the console sees why it is empty.
    const li = document.createElement('li');
    li.textContent = typeof DecompressionStream === 'undefined'
      ? 'This browser cannot read the page: it needs DecompressionStream (Chrome 80, Firefox 113, Safari 16.4 or later).'
      : `The page could not be read: ${e}`;
    $('notes').append(li);
    console.error('mmc-decode report:', String(e));
  });
})();
