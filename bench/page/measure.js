// In-page measuring for bench/page, injected into the reader's page (Chromium through the page
// harness, WebKit through WebKitWebDriver) and into the reference page. Defines window.__bench.
// Times are performance.now() in ms; "painted" is the first animation frame after the page's
// drawing is in the document.
(function () {
  if (window.__bench) return;
  var frame = function () { return new Promise(function (ok) { requestAnimationFrame(function () { ok(); }); }); };
  // Resolves once test() holds, looking after every change below root (and at once).
  function until(root, test, ms) {
    return new Promise(function (ok, fail) {
      if (test()) { ok(); return; }
      var timer = setTimeout(function () { mo.disconnect(); fail(new Error('timed out')); }, ms || 120000);
      var mo = new MutationObserver(function () {
        if (test()) { clearTimeout(timer); mo.disconnect(); ok(); }
      });
      mo.observe(root, { childList: true, subtree: true });
    });
  }
  var bench = window.__bench = { posted: {}, received: {}, inflight: 0 };

  // The reader's transport: when each "pdf.renderPage" left the page and when its answer came
  // back (with the answer's length), by page number.
  bench.hookBridge = function () {
    var v = window.velmor;
    if (!v || v.__benchHooked) return;
    v.__benchHooked = true;
    var invoke = v.invoke;
    v.invoke = function (m, a) {
      if (m === 'pdf.renderPage' && a) bench.posted[a.page_no] = performance.now();
      bench.inflight++;
      var done = function () { bench.inflight--; };
      var p = invoke.apply(v, arguments);
      p.then(done, done);
      return p;
    };
    var recv = window.__velmorRecv;
    window.__velmorRecv = function (msg) {
      var r = msg && msg.r;
      if (r && typeof r === 'object' && typeof r.svg === 'string' && r.page_no)
        bench.received[r.page_no] = { t: performance.now(), bytes: JSON.stringify(msg).length };
      return recv.apply(this, arguments);
    };
  };

  // Resolves when no bridge call of the page is outstanding (the reader's worker runs its jobs in
  // order, so a measured render must not queue behind a neighbour's).
  bench.idle = function () {
    return new Promise(function (ok) {
      (function look() { if (bench.inflight <= 0) ok(); else setTimeout(look, 5); })();
    });
  };

  // Round trips of a request the dispatcher answers itself (an unknown method): the bridge's
  // transport both ways with no native work, in ms each.
  bench.roundTrips = async function (count) {
    var out = [];
    for (var i = 0; i < count; i++) {
      var t0 = performance.now();
      await window.velmor.invoke('bench.roundTrip', {}).catch(function () {});
      out.push(performance.now() - t0);
    }
    return out;
  };

  function drawn(n) {
    return function () { return !!document.querySelector('#pagesStage .page[data-page="' + n + '"] svg'); };
  }
  function split(n, t0, t1) {
    var p = bench.posted[n], r = bench.received[n];
    return { ms: t1 - t0, request: p != null && r ? r.t - p : null, paint: r ? t1 - r.t : null, bytes: r ? r.bytes : 0 };
  }

  // Open → first page painted. Leaves the document in the single-page layout at fit_width.
  bench.openFirst = async function (path) {
    bench.hookBridge();
    bench.posted = {}; bench.received = {};
    var t0 = performance.now();
    var doc = await openPath(path, '');
    if (!doc) return { ok: false };
    await until(document.getElementById('pagesStage'), drawn(doc.curPage || 1));
    await frame();
    var t1 = performance.now();
    var out = split(doc.curPage || 1, t0, t1);
    out.ok = true;
    out.pages = doc.page_count;
    setZoom('fit_width');
    setDisplayMode('single');
    out.width = document.querySelector('#pagesStage .page').offsetWidth;
    return out;
  };

  // Next page → painted, in the single-page layout (every step renders a page not drawn before).
  bench.turn = async function (n) {
    bench.posted = {}; bench.received = {};
    G.pageRenderCache = [];  // the neighbours drawn at the open would make this a cache hit
    var t0 = performance.now();
    goToPage(n);
    await until(document.getElementById('pagesStage'), drawn(n));
    await frame();
    return split(n, t0, performance.now());
  };

  bench.close = async function () {
    await closeTabNow(G.activeTabId);
    G.pageRenderCache = [];
  };

  // A long document in the continuous layout: frames in the document, then the time to jump to
  // the last page and see it painted.
  bench.scrollToEnd = async function (path) {
    bench.hookBridge();
    var doc = await openPath(path, '');
    if (!doc) return { ok: false };
    setDisplayMode('continuous');
    setZoom('fit_width');
    await until(document.getElementById('pagesStage'), drawn(1));
    await frame();
    var frames = document.querySelectorAll('#pagesStage .page').length;
    var last = doc.page_count;
    var t0 = performance.now();
    scrollFrameToTop(last, false);
    await until(document.getElementById('pagesStage'), drawn(last));
    await frame();
    return { ok: true, frames: frames, ms: Math.round((performance.now() - t0) * 10) / 10,
             heap: performance.memory ? performance.memory.usedJSHeapSize : null };
  };

  // Each stage operation on an open document in the continuous layout, in ms from the call to
  // the first animation frame after it (the page script's work, the layout and the paint of the
  // stage; page drawings the operation asks for come later and are not counted).
  bench.stageOps = async function (path, otherPath) {
    bench.hookBridge();
    var t0 = performance.now();
    var doc = await openPath(path, '');
    if (!doc) return { ok: false };
    await until(document.getElementById('pagesStage'), drawn(doc.curPage || 1));
    await frame();
    var out = { ok: true, pages: doc.page_count, open: performance.now() - t0 };
    async function timed(name, op) {
      await bench.idle();
      var t = performance.now();
      op();
      await frame();
      out[name] = performance.now() - t;
    }
    await timed('continuous', function () { setDisplayMode('continuous'); });
    await timed('zoom_125', function () { setZoom('125%'); });
    await timed('fit_page', function () { setZoom('fit_page'); });
    await timed('fit_width', function () { setZoom('fit_width'); });
    await timed('night_mode', function () { setColorMode(1); });
    await timed('day_mode', function () { setColorMode(0); });
    await timed('rotate_view', function () { doc.extraRotation = 90; renderDocumentStage(); });
    await timed('rotate_back', function () { doc.extraRotation = 0; renderDocumentStage(); });
    await timed('facing', function () { setDisplayMode('facing'); });
    await timed('continuous_again', function () { setDisplayMode('continuous'); });
    // What a new window or sidebar size runs (the sizes stay, so this is the cost of the pass).
    await timed('resize', function () { resizeDocumentStage(true); });
    if (otherPath) {
      var mine = G.activeTabId;
      var other = await openPath(otherPath, '');
      await bench.idle();
      if (other) {
        await timed('tab_switch', function () { activateTab(mine); });
      }
    }
    return out;
  };

  // The reference: pdf.js (window.pdfjsLib) drawing into one canvas at a given CSS width.
  bench.refDoc = null;
  bench.refWorker = null;  // one worker for every document, as a viewer keeps it
  async function refDraw(n, width) {
    var page = await bench.refDoc.getPage(n);
    var base = page.getViewport({ scale: 1 });
    var viewport = page.getViewport({ scale: width / base.width });
    var canvas = document.createElement('canvas');
    canvas.width = Math.round(viewport.width);
    canvas.height = Math.round(viewport.height);
    await page.render({ canvasContext: canvas.getContext('2d'), viewport: viewport }).promise;
    var holder = document.getElementById('stage');
    holder.textContent = '';
    holder.appendChild(canvas);
    page.cleanup();
  }
  // source: what pdfjsLib.getDocument takes ({url} or {data}).
  bench.refOpenFirst = async function (source, width) {
    if (bench.refDoc) { await bench.refDoc.destroy(); bench.refDoc = null; }
    var t0 = performance.now();
    try {
      if (!bench.refWorker) bench.refWorker = new pdfjsLib.PDFWorker();
      var options = { cMapUrl: 'cmaps/', cMapPacked: true, standardFontDataUrl: 'standard_fonts/', worker: bench.refWorker };
      for (var k in source) options[k] = source[k];
      bench.refDoc = await pdfjsLib.getDocument(options).promise;
      await refDraw(1, width);
    } catch (e) { return { ok: false, error: String(e) }; }
    await frame();
    return { ok: true, ms: performance.now() - t0, pages: bench.refDoc.numPages };
  };
  bench.refTurn = async function (n, width) {
    var t0 = performance.now();
    try { await refDraw(n, width); } catch (e) { return { ok: false, error: String(e) }; }
    await frame();
    return { ok: true, ms: performance.now() - t0 };
  };
})();
