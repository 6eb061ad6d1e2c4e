// The records' row of the timeline: each record a box over its bit cells,
// labelled, with its bits when zoomed in; a mark a pixel where there are too
// many to draw; the records with a problem marked above.
define('boxes', () => {
  const page = use('page');
  const { hostTick } = use('time');
  const { shown } = use('text');
  const { lowerBound } = use('bytes');
  const model = use('model');
  const { recordBox } = use('view');
  const { rowY, fill, edge } = use('layout');
  const F = use('format');
  const { frameMode, list, frames, runs, problems, maxSpan } = model;

  const boxes = []; // drawn this frame: [x0, x1, y0, y1, record]

  function shortLabel(kind, cmd, pos) {
    if (kind & F.kindByte) {
      if (pos >= 0) { const d = model.rowDetail(pos).bits; return '0x' + d.value.toString(16).toUpperCase().padStart(2, '0'); }
      return 'byte';
    }
    const dir = kind & F.kindDirection;
    if (pos >= 0) {
      const m = model.meaningOf(pos);
      if (m && m.c) return dir === F.dirCommand ? m.c + (m.n ? ' ' + m.n : '') : (m.r || 'resp') + ' ' + m.c;
    }
    return dir === F.dirCommand ? 'CMD' + cmd : dir === F.dirResponse ? 'resp' : '?';
  }

  // The value of bit cell i (0 = the first) of a listed record, or null.
  function bitValue(pos, kind, edges, i) {
    const d = model.rowDetail(pos).bits;
    if (kind & F.kindByte) return (d.value >> (7 - i)) & 1;
    const n = edges - 1 - i; // register bit
    if (n > (kind & F.kindLong ? F.longFrameBytes : F.shortFrameBytes) * 8 - 1 || n < 0) return null;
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
    if (rec.pos >= 0 && rec.pos === page.selected) {
      g.strokeStyle = '#000'; g.lineWidth = 2.5;
      g.strokeRect(xa - 1, top - 2, xb - xa + 2, height + 4);
      g.lineWidth = 1;
    }
    boxes.push([xa, xb, top, top + height, rec]);
    // Bit cells, when there is room for them.
    const cellPx = period / pxHost;
    if (period > 0 && cellPx >= 4 && rec.edges > 1) {
      const first = rec.endsAt ? rec.time - rec.span : rec.time;
      let e = model.edgesIn(hostTick(first) - 1, hostTick(first + rec.span) + 1);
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
      const full = shown(model.rowDetail(rec.pos).text).trim();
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

  // The records of a row in view: boxes when there are few, else a mark per pixel.
  function drawRecords(g, row, x0, w, t0, t1) {
    boxes.length = 0;
    const pxHost = (t1 - t0) / w;
    const items = [];
    const maxBoxes = 3000;
    const margin = (t1 - t0) * 0.02 + 1;
    if (frameMode) {
      const i0 = lowerBound(frames.time, frames.n, t0 - margin - maxSpan.frames);
      const i1 = lowerBound(frames.time, frames.n, t1 + margin);
      if (i1 - i0 > maxBoxes) return density(g, row, x0, w, t0, t1, frames.time, frames.n, (i) => frames.kind[i] & F.frameProblem);
      for (let i = i0; i < i1; i++) {
        const kind = frames.kind[i] & ~F.frameProblem;
        const pos = model.listedPos(i);
        const dir = kind & F.kindDirection;
        items.push({ time: frames.time[i], span: frames.span[i], edges: model.edgesOf(kind), endsAt: false, kind,
          bad: (frames.kind[i] & F.frameProblem) !== 0, style: dir === F.dirCommand ? 'cmd' : 'resp', pos, record: i,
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
          edges: n * 8, endsAt: false, kind: F.kindByte, bad: false, style: 'block', pos: -1, record: runs.first[i], block: i,
          label: () => `CMD${runs.cmd[i]} block: ${n} bytes` });
      }
      if (byteBoxes) {
        const l0 = lowerBound(list.time, list.n, t0 - margin), l1 = lowerBound(list.time, list.n, t1 + margin);
        for (let p = l0; p < l1 && p - l0 < maxBoxes; p++) {
          const kind = list.kind[p];
          items.push({ time: list.time[p], span: list.span[p], edges: 8, endsAt: true, kind, bad: model.isProblem(list.index[p]),
            style: 'byte', pos: p, record: list.index[p], label: () => shortLabel(kind, list.cmd[p], p) });
        }
      }
    }
    for (const rec of items) drawBox(g, row, x0, w, t0, t1, rec);
  }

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

  // The record under a point of the canvas, if any.
  function hit(x, y) {
    for (let i = boxes.length - 1; i >= 0; i--) {
      const [a, b, c, d, rec] = boxes[i];
      if (x >= a - 1 && x <= b + 1 && y >= c && y <= d) return rec;
    }
    return null;
  }

  return { drawRecords, problemMarks, hit, count: () => boxes.length };
});
