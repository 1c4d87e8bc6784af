// The annotation tool and the annotation panel against the real host; the saved file is read
// back with mutool.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, missing, closeBrowser } from './harness.mjs';
import { copies, recordToasts, toasts, annotationsOf } from './editing.mjs';

const skip = missing() || false;
after(closeBrowser);

// Page 1's overlay on screen and the page's size in points.
async function overlayOf(s, page) {
  return s.eval((p) => {
    const o = document.querySelector(`#pagesStage .page[data-page="${p}"] .overlay`);
    const r = o.getBoundingClientRect(), m = pageMeta(G.docsById[G.activeTabId], p);
    return { left: r.left, top: r.top, width: r.width, height: r.height, w: m.width_pt, h: m.height_pt };
  }, page);
}

async function gesture(s, o, from, to) {
  await s.page.mouse.move(o.left + from[0], o.top + from[1]);
  await s.page.mouse.down();
  if (to) await s.page.mouse.move(o.left + to[0], o.top + to[1], { steps: 4 });
  await s.page.mouse.up();
  await s.settle();
}

test('annotation tool: drags and clicks send the box in points, the page renders again, the panel lists and deletes', { skip }, async () => {
  const f = copies('mixed.pdf');
  const s = await Session.start({ viewport: { width: 1200, height: 900 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['mixed.pdf']);
    await s.settle();
    await s.page.click('#btnAnnotBar');
    await s.eval(() => { setDisplayMode('single'); setZoom('fit_page'); });
    await s.settle();
    await recordToasts(s);
    const o = await overlayOf(s, 1);
    const pt = (px, py) => [px / o.width * o.w, py / o.height * o.h];
    const cases = [
      // tool, note text, press, release, expected box (x, y, width, height)
      [0, '', [100, 100], [300, 160], [Math.round(100 / o.width * o.w), Math.round(100 / o.height * o.h),
        Math.round(200 / o.width * o.w), Math.round(60 / o.height * o.h)]],
      // a click near the right edge: 210 x 22 ending 12 points inside
      [0, '', [o.width - 3, 200], null, [Math.round(o.w - 12 - 210), Math.round(pt(0, 200)[1] - 11), 210, 22]],
      // a tiny drag counts as a click; near the top left the box stays 12 points inside
      [1, 'hello', [2, 2], [7, 5], [12, 12, 210, 22]],
      // the note tool ignores a drag: 28 x 28 around the press, "便签" by default
      [4, '', [300, 300], [400, 400], [Math.round(pt(300, 0)[0] - 14), Math.round(pt(0, 300)[1] - 14), 28, 28]],
      [4, '', [o.width - 1, o.height - 1], null, [Math.round(o.w - 8 - 28), Math.round(o.h - 8 - 28), 28, 28]],
      [6, '', [400, 500], null, [Math.round(pt(400, 0)[0] - 80), Math.round(pt(0, 500)[1] - 27), 160, 54]],
      // a drag whose width in points is under 12 and height under 8 gets the minimum box
      [2, ' struck ', [50, 500], [58, 505], [Math.round(50 / o.width * o.w), Math.round(500 / o.height * o.h), 12, 8]],
    ];
    const colours = ['#FACC15', '#22C55E', '#3B82F6', '#EC4899', '#EF4444'];
    for (const [i, [tool, note, from, to]] of cases.entries()) {
      await s.page.click(`#annotTool_${tool}`);
      await s.page.click(`#annotBar .dot[data-color="${colours[i % 5]}"]`);
      await s.page.fill('#annotNoteInput', note);
      await gesture(s, o, from, to);
    }
    const sent = s.calls('pdf.addAnnotation').map((m) => m.a);
    assert.equal(sent.length, cases.length);
    for (const [i, [tool, note, , , box]] of cases.entries()) {
      const a = sent[i];
      assert.deepEqual([a.type, a.x, a.y, a.width, a.height], [tool, ...box], `case ${i}`);
      assert.equal(a.contents, note.trim() || (tool === 4 ? '便签' : ''));
      assert.equal(a.color, colours[i % 5]);
      assert.equal(a.author, 'Orvane');
      assert.equal(a.page_no, 1);
    }
    assert.equal((await toasts(s)).filter((t) => t === '已添加批注').length, cases.length);
    assert.match(await s.eval(() => document.querySelector('.tab.active .name').textContent), / \*$/);
    // Each add renders page 1 again.
    assert.ok(s.calls('pdf.renderPage').filter((m) => m.a.page_no === 1).length > cases.length);

    // Browsing again: a click on the page adds nothing.
    await s.page.click('#annotTool_browse');
    await gesture(s, o, [200, 200], null);
    assert.equal(s.calls('pdf.addAnnotation').length, cases.length);

    // The panel lists them by contents or kind; deleting one removes it from the document.
    await s.eval(() => { toggleSidebar(); chooseSideTab('annots'); });
    await s.settle();
    const lines = () => s.eval(() => [...document.querySelectorAll('#sideBody .item .t')].map((e) => e.textContent));
    assert.deepEqual(await lines(), ['P.1 高亮', 'P.1 高亮', 'P.1 hello', 'P.1 便签', 'P.1 便签', 'P.1 矩形', 'P.1 struck']);
    await s.page.click('#sideBody .item:nth-child(6) .x');
    await s.settle();
    assert.deepEqual(await lines(), ['P.1 高亮', 'P.1 高亮', 'P.1 hello', 'P.1 便签', 'P.1 便签', 'P.1 struck']);
    assert.equal((await toasts(s)).at(-1), '已删除批注');

    // Saved, the file holds the boxes (PDF space: y from the bottom) and the contents.
    await s.page.click('#btnSave');
    await s.settle();
    assert.equal((await toasts(s)).at(-1), '保存成功');
    assert.doesNotMatch(await s.eval(() => document.querySelector('.tab.active .name').textContent), /\*/);
    const saved = annotationsOf(f['mixed.pdf']);
    const kinds = { 0: 'Highlight', 1: 'Underline', 2: 'StrikeOut', 4: 'Text', 6: 'Square' };
    // The document layer gives a height of 8 points or less its default of 24 (the strike-out).
    const want = sent.filter((a) => a.type !== 6).map((a) => {
      const h = a.height > 8 ? a.height : 24;
      return { subtype: kinds[a.type], contents: a.contents, rect: [a.x, o.h - a.y - h, a.x + a.width, o.h - a.y] };
    });
    const near = (a, b) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) < 0.05);
    assert.equal(saved.length, want.length, JSON.stringify(saved));
    for (const w of want) {
      assert.ok(saved.some((g) => g.subtype === w.subtype && g.contents === w.contents && near(g.rect, w.rect)),
        `${JSON.stringify(w)} in ${JSON.stringify(saved)}`);
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('opening and closing the annotation bar sizes a fit_page page to the smaller viewport and back', { skip }, async () => {
  const f = copies('mixed.pdf');
  const s = await Session.start({ viewport: { width: 1200, height: 900 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['mixed.pdf']);
    await s.eval(() => { setDisplayMode('single'); setZoom('fit_page'); });
    await s.settle();
    const fits = () => s.eval(() => {
      const v = document.getElementById('viewport').getBoundingClientRect();
      const p = document.querySelector('#pagesStage .page[data-page="1"]').getBoundingClientRect();
      return { inside: p.bottom <= v.bottom + 0.5 && p.top >= v.top - 0.5, height: p.height };
    });
    const closed = await fits();
    assert.ok(closed.inside, JSON.stringify(closed));
    await s.page.click('#btnAnnotBar');
    await s.settle();
    const open = await fits();
    assert.ok(open.inside, 'the page must stay whole in the smaller viewport: ' + JSON.stringify(open));
    assert.ok(open.height < closed.height, JSON.stringify([open, closed]));
    await s.page.click('#btnAnnotBar');
    await s.settle();
    assert.ok(Math.abs((await fits()).height - closed.height) < 1);
  } finally { await s.stop(); }
});

test('a note shows its icon with its whole text as the title, a rectangle\'s text wraps inside it', { skip }, async () => {
  const f = copies('mixed.pdf');
  const s = await Session.start({ viewport: { width: 1200, height: 900 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['mixed.pdf']);
    await s.eval(() => { setDisplayMode('single'); setZoom('fit_page'); });
    await s.settle();
    await s.page.click('#btnAnnotBar');
    const text = 'UX test: a note far longer than the small box it belongs to';
    const o = await overlayOf(s, 1);
    for (const [tool, at] of [[4, [300, 300]], [6, [300, 500]]]) {
      await s.page.click(`#annotTool_${tool}`);
      await s.page.fill('#annotNoteInput', text);
      await gesture(s, o, at);
    }
    await s.page.waitForFunction(() => document.querySelectorAll('#pagesStage .page[data-page="1"] .pdf-annot').length === 2);
    await s.page.click('#annotTool_browse');
    const seen = await s.eval(() => [...document.querySelectorAll('#pagesStage .page[data-page="1"] .pdf-annot')].map((g) => {
      const box = g.querySelector('rect').getBoundingClientRect();
      const lines = [...g.querySelectorAll('tspan')];
      return { title: g.querySelector('title').textContent, icon: !!g.querySelector('path'),
        lines: lines.map((t) => t.textContent),
        inside: lines.every((t) => { const r = t.getBoundingClientRect(); return r.left >= box.left && r.right <= box.right + 1; }) };
    }));
    assert.deepEqual(seen.map((g) => [g.title, g.icon, g.inside]), [[text, true, true], [text, false, true]]);
    assert.deepEqual(seen[0].lines, [], 'no label cut at the note\'s box');
    assert.ok(seen[1].lines.length >= 2, JSON.stringify(seen[1].lines));
    assert.equal(seen[1].lines[0], 'UX test: a note far');
    assert.equal(seen[1].lines.join(' '), text, 'the whole text fits the 160 x 54 box');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
