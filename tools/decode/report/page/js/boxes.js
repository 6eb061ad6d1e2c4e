// The records' rows of the timeline: each record a box over its bit cells,
// labelled with what fits (the problem first where it has one), its bits
// when zoomed in; dimmed where the list's filter hides it; a mark a pixel
// where there are too many to draw; the records with a problem marked above.
// The data blocks' row (a page of frames): each block a box from its start
// bit to its end bit, its bytes (and on one line its bits) when zoomed in,
// its CRC16 and end bits; a written block's CRC status token and the busy
// after it as boxes of their own, and the busy after each R1b response.
define('boxes', () => {
  const page = use('page');
  const { hostTick, shortTime } = use('time');
  const { shown } = use('text');
  const { lowerBound } = use('bytes');
  const model = use('model');
  const waveform = use('waveform');
  const { recordBox, blockBox } = use('view');
  const { rowY, colour } = use('layout');
  const F = use('format');
  const { edgesOf } = use('records');

  const boxes = []; // drawn this frame: [x0, x1, y0, y1, item]

  // Labels of a record from the most to the least it says; the first that
  // fits is drawn.
  function labels(item) {
    if (item.labelsOf) return item.labelsOf;
    const r = item.ref, list = model.listOf(r);
    const problems = item.problems ? item.problems.join(' ') : '';
    const withProblem = (texts) => (problems ? texts.map((t) => `${problems}: ${t}`).concat([problems]) : texts);
    if (item.kind & F.kindByte) {
      if (!list) return ['byte'];
      const v = list.rowDetail(r.pos).bits.value.toString(16).toUpperCase().padStart(2, '0');
      return [shown(list.rowDetail(r.pos).text).trim(), '0x' + v, v];
    }
    const dir = item.kind & F.kindDirection;
    const number = 'CMD' + item.cmd;
    const out = [];
    if (list) {
      out.push(shown(list.rowDetail(r.pos).text).trim());
      const m = list.meaningOf(r.pos);
      if (m && m.c) {
        if (dir === F.dirCommand) out.push(m.c + (m.n ? ' ' + m.n : ''), m.c, m.c.replace(/^A?CMD/, ''));
        else out.push(`${m.r || 'response'} to ${m.c}`, (m.r || 'resp') + ' ' + m.c, m.r || 'resp');
        return withProblem(out);
      }
    }
    if (dir === F.dirCommand) out.push(number, String(item.cmd));
    else out.push(`response to ${number}`, 'resp');
    return withProblem(out);
  }

  // The value of bit cell i (0 = the first) of a listed record, or null;
  // and where the record does not carry it (the first 8 of a long
  // response), the CMD level at its edge if the waveform has it ('w').
  function bitValue(item, i, levels) {
    const list = model.listOf(item.ref);
    if (item.kind & F.kindByte) return (list.rowDetail(item.ref.pos).bits.value >> (7 - i)) & 1;
    const n = item.edges - 1 - i; // register bit
    const bits = list.rowDetail(item.ref.pos).bits;
    if (n >= 0 && n < bits.length * 8) return (bits[n >> 3] >> (n & 7)) & 1;
    if (levels && levels.length === item.edges) return (levels[i] & F.flagCmd) ? 'w1' : 'w0';
    return null;
  }

  // The box of host times a to b on a row, in a style, outlined where it is
  // the selection and pushed to the boxes hit; null where it is out of view.
  // It leaves the alpha of a dimmed item set.
  function boxOf(g, row, x0, w, t0, t1, a, b, style, item) {
    const [y, h] = rowY[row];
    const pxHost = (t1 - t0) / w;
    let xa = x0 + (a - t0) / pxHost, xb = x0 + (b - t0) / pxHost;
    if (xb < x0 || xa > x0 + w) return null;
    if (xb - xa < 1) xb = xa + 1;
    const top = y + 4, height = h - 8;
    g.globalAlpha = item.dim ? 0.3 : 1;
    g.fillStyle = colour['box-' + style];
    g.strokeStyle = colour['edge-' + style] || colour.bad;
    g.lineWidth = 1;
    g.fillRect(xa, top, xb - xa, height);
    if (xb - xa > 3) g.strokeRect(xa + 0.5, top + 0.5, xb - xa - 1, height - 1);
    if (model.sameRef(item.ref, page.selection)) {
      g.strokeStyle = colour.select; g.lineWidth = 2.5;
      g.strokeRect(xa - 1, top - 2, xb - xa + 2, height + 4);
      g.lineWidth = 1;
    }
    boxes.push([xa, xb, top, top + height, item]);
    return { xa, xb, top, height, pxHost };
  }

  function drawBox(g, row, x0, w, t0, t1, item) {
    const [a, b, period] = recordBox(item.time, item.span, item.edges, item.endsAt);
    const style = item.problems ? 'bad' : item.style;
    const box = boxOf(g, row, x0, w, t0, t1, a, b, style, item);
    if (!box) return;
    const { xa, xb, top, height, pxHost } = box;
    const cellPx = period / pxHost;
    const done = () => { g.globalAlpha = 1; };
    // Bit cells, when there is room for them.
    if (period > 0 && cellPx >= 4 && item.edges > 1) {
      const first = item.endsAt ? item.time - item.span : item.time;
      const found = waveform.edgesIn(hostTick(first) - 1, hostTick(first + item.span) + 1);
      const e = found.times.length === item.edges ? found.times : Array.from({ length: item.edges }, (_, i) => first + i * period);
      g.strokeStyle = (colour['edge-' + style] || colour.bad) + '90';
      g.beginPath();
      for (let i = 1; i < e.length; i++) {
        const x = x0 + ((e[i - 1] + e[i]) / 2 - t0) / pxHost;
        if (x < x0 || x > x0 + w) continue;
        g.moveTo(x + 0.5, top + 2); g.lineTo(x + 0.5, top + height - 2);
      }
      g.stroke();
      if (cellPx >= 11 && model.listOf(item.ref)) {
        g.font = '11px "DejaVu Sans Mono", monospace';
        g.textAlign = 'center';
        const levels = found.times.length === item.edges ? found.levels : null;
        for (let i = 0; i < e.length; i++) {
          const x = x0 + (e[i] - t0) / pxHost;
          if (x < x0 - 10 || x > x0 + w + 10) continue;
          const v = bitValue(item, i, levels);
          if (v === null) continue;
          // Bits the record does not carry, read from the waveform: muted.
          g.fillStyle = typeof v === 'string' ? colour.muted : colour.fg;
          g.fillText(typeof v === 'string' ? v.slice(1) : String(v), x, top + height / 2 + 4);
        }
        g.textAlign = 'left';
        item.drewBits = true;
        // The problem, named over its bits.
        if (item.problems) {
          const text = item.problems.join(' ');
          g.font = 'bold 10px "DejaVu Sans", sans-serif';
          const left = Math.max(xa, x0) + 3, tw = g.measureText(text).width;
          g.fillStyle = colour['box-bad'];
          g.fillRect(left - 2, top + 1, tw + 4, 10);
          g.fillStyle = colour.bad;
          g.fillText(text, left, top + 9);
          item.label = text;
        }
        return done();
      }
    }
    // The label: the most that fits.
    const left = Math.max(xa, x0), room = Math.min(xb, x0 + w) - left - 6;
    if (room >= 8) {
      g.font = '11px "DejaVu Sans Mono", monospace';
      const label = labels(item).find((t) => g.measureText(t).width <= room);
      if (label) {
        g.fillStyle = item.problems ? colour.bad : colour.fg;
        g.fillText(label, left + 3, top + height / 2 + 4);
        item.label = label;
      }
    }
    done();
  }

  // The records of a row in view: boxes when there are few, else a mark per pixel.
  const maxBoxes = 3000;
  function drawRecords(g, row, x0, w, t0, t1) {
    if (row === 'blocks') { drawBlocks(g, row, x0, w, t0, t1); return; }
    const items = row === 'frames' ? frameItems(t0, t1) : byteItems(g, row, x0, w, t0, t1);
    if (!items) return;
    for (const item of items) drawBox(g, row, x0, w, t0, t1, item);
  }

  // ---- the data blocks' row

  const statusNames = ['no crc status', 'accepted', 'crc_error', 'write_error'];
  // A span of the row from host time a to b: its box, in a style, with the
  // first of its labels that fits. Pushed to the boxes hit and shown.
  function span(g, row, x0, w, t0, t1, a, b, style, item, labelsOf) {
    const box = boxOf(g, row, x0, w, t0, t1, a, b, style, item);
    if (!box) return null;
    const { xa, xb, top, height } = box;
    const left = Math.max(xa, x0), room = Math.min(xb, x0 + w) - left - 6;
    if (labelsOf && room >= 8) {
      g.font = '11px "DejaVu Sans Mono", monospace';
      const label = labelsOf().find((t) => g.measureText(t).width <= room);
      if (label) {
        g.fillStyle = style === 'bad' ? colour.bad : colour.fg;
        g.fillText(label, left + 3, top + height / 2 + 4);
        item.label = label;
      }
    }
    g.globalAlpha = 1;
    return { xa, xb, top, height };
  }
  function blockLabels(pos, problems) {
    const b = model.blocks;
    const m = b.meaningOf(pos);
    const c = (m && m.c) || 'CMD?';
    const out = [b.text[pos].replace(/^DATA /, ''), `${c} #${b.block[pos]} ${b.length[pos]} B`, `${c} #${b.block[pos]}`, `#${b.block[pos]}`];
    return problems ? out.map((t) => `${problems.join(' ')}: ${t}`).concat([problems.join(' ')]) : out;
  }
  function drawBlocks(g, row, x0, w, t0, t1) {
    const b = model.blocks;
    const margin = (t1 - t0) * 0.02 + 1;
    const i0 = lowerBound(b.time, b.n, t0 - margin - b.maxSpan), i1 = lowerBound(b.time, b.n, t1 + margin);
    const busies = model.busies;
    if (i1 - i0 > maxBoxes) {
      density(g, row, x0, w, t0, t1, b.time, b.n, (k) => { const m = b.meaningOf(k); return !!(m && m.p); });
      return;
    }
    for (let pos = i0; pos < i1; pos++) {
      const m = b.meaningOf(pos);
      const problems = m && m.p ? m.p : null;
      const ref = model.blockRef(pos), dim = !page.passes(ref);
      const item = { ref, part: 'data', problems, dim };
      const [a, e, period] = blockBox(pos);
      const box = span(g, row, x0, w, t0, t1, a, e, problems ? 'bad' : 'data', item, null);
      if (box) drawBlockCells(g, row, x0, w, t0, t1, pos, period, box, item, problems);
      // A written block: the card's CRC status token, then its busy.
      if (!Number.isNaN(b.tokenStart[pos])) {
        const status = b.status[pos], bad = !m || !m.p ? false : m.p.includes('crc_status');
        const tp = (b.tokenEnd[pos] - b.tokenStart[pos]) / 4;
        span(g, row, x0, w, t0, t1, b.tokenStart[pos] - tp / 2, b.tokenEnd[pos] + tp / 2, bad ? 'bad' : 'token',
          { ref, part: 'token', problems: bad ? ['crc_status'] : null, dim }, () => [statusNames[status], statusNames[status].slice(0, 3)]);
      }
      if (!Number.isNaN(b.busy[pos]) && b.busy[pos] > 0) {
        const len = b.busy[pos];
        span(g, row, x0, w, t0, t1, b.busyStart[pos], b.busyStart[pos] + len, 'busy', { ref, part: 'busy', problems: null, dim },
          () => [`busy ${shortTime(len, 3)}`, 'busy']);
      }
    }
    // The busy after R1b responses.
    const k0 = lowerBound(busies.from, busies.n, t0 - margin - (t1 - t0) * 4), k1 = lowerBound(busies.from, busies.n, t1 + margin);
    for (let k = k0; k < k1 && k - k0 < maxBoxes; k++) {
      const len = busies.length[k];
      const known = !Number.isNaN(len);
      if (known && len <= 0) continue;
      const end = known ? busies.from[k] + len : model.end;
      const ref = model.frameRef(busies.index[k]);
      span(g, row, x0, w, t0, t1, busies.from[k], end, 'busy', { ref, part: 'r1b-busy', problems: null, dim: !page.passes(ref) },
        () => (known ? [`R1b busy ${shortTime(len, 3)}`, `busy ${shortTime(len, 3)}`, 'busy'] : ['R1b busy to the end', 'busy']));
    }
  }
  // The start times of the blocks with a problem, found once.
  let badBlocks = null;
  function blockMarks(g, row, x0, w, t0, t1) {
    if (!badBlocks) {
      const b = model.blocks, bad = [];
      for (let pos = 0; pos < b.n; pos++) { const m = b.meaningOf(pos); if (m && m.p) bad.push(b.time[pos]); }
      badBlocks = Float64Array.from(bad);
    }
    marks(g, row, x0, w, t0, t1, badBlocks, badBlocks.length);
  }

  // Inside a block's box: the bytes when each has room (their values when
  // they have more, and on one line each bit), the start bit, the CRC16 and
  // the end bit; else its label.
  function drawBlockCells(g, row, x0, w, t0, t1, pos, period, box, item, problems) {
    const b = model.blocks;
    const pxHost = (t1 - t0) / w;
    const width = b.width[pos], data = model.dataEdges(pos), edges = model.blockEdges(pos);
    const perByte = 8 / width; // edges a byte
    const bytePx = period * perByte / pxHost;
    const { top, height } = box;
    const label = () => {
      const left = Math.max(box.xa, x0), room = Math.min(box.xb, x0 + w) - left - 6;
      if (room < 8) return;
      g.font = '11px "DejaVu Sans Mono", monospace';
      const text = blockLabels(pos, problems).find((t) => g.measureText(t).width <= room);
      if (!text) return;
      g.globalAlpha = item.dim ? 0.3 : 1;
      g.fillStyle = problems ? colour.bad : colour.fg;
      g.fillText(text, left + 3, top + height / 2 + 4);
      g.globalAlpha = 1;
      item.label = text;
    };
    if (!(period > 0) || bytePx < 4) { label(); return; }
    // The clock edges of the block, from the waveform where it has them.
    const first = b.time[pos];
    const found = waveform.edgesIn(hostTick(first) - 1, hostTick(b.end[pos]) + 1);
    const e = found.times.length === edges ? found.times : Array.from({ length: edges }, (_, i) => first + i * period);
    const xOf = (t) => x0 + (t - t0) / pxHost;
    const half = (i) => (i + 1 < e.length ? (e[i] + e[i + 1]) / 2 : e[i] + period / 2);
    const halfBefore = (i) => (i > 0 ? (e[i - 1] + e[i]) / 2 : e[i] - period / 2);
    g.globalAlpha = item.dim ? 0.3 : 1;
    g.strokeStyle = (problems ? colour.bad : colour['edge-data']) + '90';
    g.beginPath();
    // Boundaries: after the start bit, between bytes, before the CRC16, before the end bit.
    const cuts = [0];
    for (let k = 1; k * perByte <= data && k * perByte < e.length; k++) cuts.push(k * perByte);
    if (b.crcLines[pos]) cuts.push(data + 16);
    for (const i of cuts) {
      if (i >= e.length) continue;
      const x = xOf(half(i));
      if (x < x0 || x > x0 + w) continue;
      g.moveTo(x + 0.5, top + 2); g.lineTo(x + 0.5, top + height - 2);
    }
    g.stroke();
    const bytes = b.bytes(pos);
    const cellPx = period / pxHost;
    const mono = (size) => { g.font = `${size}px "DejaVu Sans Mono", monospace`; g.textAlign = 'center'; };
    g.fillStyle = colour.fg;
    // The bytes in view.
    const k0 = Math.max(0, Math.floor(((t0 - first) / period - 1) / perByte) - 1);
    const k1 = Math.min(b.length[pos], Math.ceil(((t1 - first) / period) / perByte) + 1);
    const bits = width === 1 && cellPx >= 11 && bytes;
    if (bytes && bytePx >= 18) {
      mono(11);
      for (let k = k0; k < k1; k++) {
        const a = 1 + k * perByte, z = a + perByte - 1;
        if (z >= e.length) break;
        const x = xOf((halfBefore(a) + half(z)) / 2);
        g.fillText(bytes[k].toString(16).toUpperCase().padStart(2, '0'), x, bits ? top + 10 : top + height / 2 + 4);
      }
      item.drewBits = true;
    }
    if (bits) {
      mono(9);
      g.fillStyle = colour.muted;
      for (let k = k0; k < k1; k++)
        for (let i = 0; i < 8; i++) {
          const edge = 1 + k * 8 + i;
          if (edge >= e.length) break;
          g.fillText(String((bytes[k] >> (7 - i)) & 1), xOf(e[edge]), top + height - 3);
        }
    }
    // The start bit, the CRC16 and the end bit, where there is room.
    mono(10);
    g.fillStyle = colour.muted;
    if (cellPx >= 11) {
      g.fillText('S', xOf(e[0]), top + height / 2 + 4);
      if (b.crcLines[pos] && e.length === edges) g.fillText('E', xOf(e[edges - 1]), top + height / 2 + 4);
    }
    if (b.crcLines[pos] && data + 16 < e.length) {
      const crcPx = (e[data + 16] - e[data + 1]) / pxHost;
      const ok = !b.crcBad[pos];
      const text = crcPx >= 90 ? `CRC16 ${ok ? 'ok' : 'bad'}` : crcPx >= 40 ? (ok ? 'CRC ok' : 'CRC bad') : null;
      if (text) { g.fillStyle = ok ? colour.muted : colour.bad; g.fillText(text, xOf((e[data + 1] + e[data + 16]) / 2), top + height / 2 + 4); }
    }
    g.textAlign = 'left';
    g.globalAlpha = 1;
    // The problem, named over the cells.
    if (problems) {
      const text = problems.join(' ');
      g.font = 'bold 10px "DejaVu Sans", sans-serif';
      const left = Math.max(box.xa, x0) + 3, tw = g.measureText(text).width;
      g.fillStyle = colour['box-bad'];
      g.fillRect(left - 2, top + 1, tw + 4, 10);
      g.fillStyle = colour.bad;
      g.fillText(text, left, top + 9);
      item.label = text;
    } else if (!item.drewBits) {
      label();
    }
  }
  function frameItems(t0, t1) {
    const frames = model.frames;
    const margin = (t1 - t0) * 0.02 + 1;
    const i0 = lowerBound(frames.time, frames.n, t0 - margin - frames.maxSpan);
    const i1 = lowerBound(frames.time, frames.n, t1 + margin);
    if (i1 - i0 > maxBoxes) { densityPending = ['frames', frames.time, frames.n, (i) => frames.kind[i] & F.frameProblem]; return null; }
    const items = [];
    for (let i = i0; i < i1; i++) {
      const kind = frames.kind[i] & ~F.frameProblem;
      const ref = model.frameRef(i);
      const dir = kind & F.kindDirection;
      items.push({ time: frames.time[i], span: frames.span[i], edges: edgesOf(kind), endsAt: false, kind, cmd: frames.cmd[i],
        problems: (frames.kind[i] & F.frameProblem) ? model.problemsOf(i) || ['problem'] : null,
        style: dir === F.dirCommand ? 'cmd' : 'resp', ref, dim: !page.passes(ref) });
    }
    return items;
  }
  function byteItems(g, row, x0, w, t0, t1) {
    // Blocks, then the bytes the list holds where they are wide enough.
    const { runs, list } = model;
    const pxHost = (t1 - t0) / w;
    const margin = (t1 - t0) * 0.02 + 1;
    const r0 = lowerBound(runs.time, runs.n, t0 - margin - runs.maxSpan), r1 = lowerBound(runs.time, runs.n, t1 + margin);
    if (r1 - r0 > maxBoxes) { densityPending = [row, runs.time, runs.n, () => false]; return null; }
    const bytePeriod = runs.n ? runs.length[0] / Math.max(runs.count[0] - 1, 1) : 0;
    const items = [];
    for (let i = r0; i < r1; i++) {
      const n = runs.count[i];
      // From the first bit of its first byte (7 bits before that byte ends)
      // to the end of its last byte.
      const period = n > 1 ? runs.length[i] / (n - 1) : 0; // a byte
      items.push({ time: runs.time[i] - period * 7 / 8, span: period > 0 ? runs.length[i] + period * 7 / 8 : -1,
        edges: n * 8, endsAt: false, kind: F.kindByte, cmd: runs.cmd[i], problems: null, style: 'block',
        ref: { kind: 'run', pos: i }, dim: false, block: i, label: null });
    }
    items.forEach((it) => { it.labelsOf = [`CMD${it.cmd} block: ${runs.count[it.block]} bytes`, `CMD${it.cmd}`]; });
    if (bytePeriod / pxHost >= 3) {
      // A byte's box ends at its timestamp and starts a byte before it: the
      // bytes that end up to a byte after the view still reach into it.
      const l0 = lowerBound(list.time, list.n, t0 - margin), l1 = lowerBound(list.time, list.n, t1 + margin + bytePeriod * 1.5);
      for (let p = l0; p < l1 && p - l0 < maxBoxes; p++) {
        const ref = model.listRef(p);
        items.push({ time: list.time[p], span: list.span[p], edges: 8, endsAt: true, kind: list.kind[p], cmd: list.cmd[p],
          problems: (list.meaningOf(p) || {}).p || null, style: 'byte', ref, dim: !page.passes(ref) });
      }
    }
    return items;
  }
  let densityPending = null;

  function density(g, row, x0, w, t0, t1, times, n, bad) {
    const [y, h] = rowY[row];
    const pxHost = (t1 - t0) / w;
    for (let px = 0; px < w; px++) {
      const a = t0 + px * pxHost, i = lowerBound(times, n, a);
      if (i >= n || times[i] >= a + pxHost) continue;
      const j = lowerBound(times, n, a + pxHost);
      let isBad = false;
      for (let k = i; k < j && k < i + 64; k++) if (bad(k)) { isBad = true; break; }
      g.fillStyle = isBad ? colour.bad : (row === 'frames' ? colour['edge-cmd'] : colour['edge-block']) + 'b0';
      g.fillRect(x0 + px, y + 6, 1, h - 12);
    }
  }

  function problemMarks(g, row, x0, w, t0, t1) {
    marks(g, row, x0, w, t0, t1, model.problems.time, model.problems.n);
  }
  // A mark above the row at each of sorted `times` (n used) in view.
  function marks(g, row, x0, w, t0, t1, times, n) {
    if (!n) return;
    const [y] = rowY[row];
    const pxHost = (t1 - t0) / w;
    const i0 = lowerBound(times, n, t0), i1 = lowerBound(times, n, t1);
    g.fillStyle = colour.bad;
    let lastX = -2;
    for (let i = i0; i < i1; i++) {
      const x = Math.round(x0 + (times[i] - t0) / pxHost);
      if (x === lastX) continue;
      lastX = x;
      g.beginPath(); g.moveTo(x - 4, y); g.lineTo(x + 4, y); g.lineTo(x, y + 5); g.fill();
    }
  }

  function drawRow(g, row, x0, w, t0, t1) {
    densityPending = null;
    drawRecords(g, row, x0, w, t0, t1);
    if (densityPending) { const [r, times, n, bad] = densityPending; density(g, r, x0, w, t0, t1, times, n, bad); }
    if (row === 'blocks') blockMarks(g, row, x0, w, t0, t1);
    else if (row === 'frames' || !model.frameList) problemMarks(g, row, x0, w, t0, t1);
  }

  // The record under a point of the canvas, if any.
  function hit(x, y) {
    for (let i = boxes.length - 1; i >= 0; i--) {
      const [a, b, c, d, item] = boxes[i];
      if (x >= a - 1 && x <= b + 1 && y >= c && y <= d) return item;
    }
    return null;
  }
  const clear = () => { boxes.length = 0; };
  // What the last frame drew: each box's record, extent, label and whether its bits showed.
  const shownBoxes = () => boxes.map(([a, b, , , it]) => ({ ref: it.ref, x0: a, x1: b, label: it.label || null,
    problems: it.problems, dim: it.dim, bits: !!it.drewBits, part: it.part || null }));

  return { drawRow, clear, hit, count: () => boxes.length, shownBoxes, labels };
});
