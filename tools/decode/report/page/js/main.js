// The page started: its data read, the header, the list and the timeline
// shown; window.mmcReport for tests (and the curious).
define('main', () => ({
  async start(started, state) {
    const data = use('data'), page = use('page');
    const model = use('model');
    const viewing = use('view');
    const layout = use('layout');
    const timeline = use('timeline');
    const boxes = use('boxes');
    const list = use('list');
    const detail = use('detail');
    const cursors = use('cursors');
    const search = use('search');
    const { view } = viewing;
    page.choose = list.choose;
    Object.assign(state, {
      data, view: () => ({ t0: view.t0, t1: view.t1 }), setView: viewing.setView, fit: viewing.fit, whole: viewing.whole,
      zoom: viewing.zoom, pan: viewing.pan, select: list.select, selected: list.selectedPos, selection: () => page.selection,
      choose: list.choose, frameRef: model.frameRef,
      listed: () => model.list.n, shownRows: list.shownCount, filtered: () => search.status.done,
      filteredRows: list.filteredRows, recordIndex: (pos) => model.list.index[pos], recordTime: (pos) => model.list.time[pos],
      recordBox: (pos) => list.boxOf(model.listRef(pos)), boxOf: list.boxOf,
      detailChunksLoaded: () => use('waveform').detail.loaded,
      boxesDrawn: boxes.count, boxes: boxes.shownBoxes, timeAt: layout.timeAt, clientX: layout.clientX,
      rowTop: (row) => layout.plot().top + layout.rowY[row][0], rowHeight: (row) => layout.rowY[row][1],
      settled: timeline.settled, drawn: () => JSON.parse(JSON.stringify(use('lanes').drawn)), axis: timeline.axis,
      readout: cursors.readout, setCursor: cursors.set, cursors: () => ({ ...cursors.state }),
      problemCount: list.problemCount, detail: () => detail.current(), recordJson: () => (detail.current() ? detail.asJson(detail.current()) : null),
      lastCopy: () => page.lastCopy, renderMs: timeline.renderMs, loadMs: null,
      // The data blocks (a page of frames): how many, one chosen, its box, those the filter shows.
      blockCount: () => model.blocks.n, blockRef: model.blockRef, blockBox: viewing.blockBox,
      selectBlock: (pos, centre) => list.choose(model.blockRef(pos), centre), filteredBlocks: list.filteredBlocks,
      selectedRow: list.selectedRow, rowCount: () => model.rows.n,
      selectRow: (k, centre) => list.choose(model.rows.ref(k), centre),
    });
    use('input').attach();
    await model.load();
    use('facts').show();
    list.start();
    viewing.fit();
    list.followHash();
    cursors.show();
    await new Promise((resolve) => requestAnimationFrame(resolve));
    timeline.render();
    document.getElementById('loading').hidden = true;
    state.loadMs = performance.now();
    state.scriptMs = performance.now() - started;
    document.body.dataset.ready = '1';
    // The filter's text of every row, made while the page is idle.
    search.indexAhead(model.list);
    return state.loadMs;
  },
}));
