// Form fields on the page: each widget has a box over the page that takes its clicks; the page
// draws the value from the widget's appearance stream and follows the commits of the form panel;
// the boxes scale with the zoom. Against the real host and the forms fixture (reportlab widgets at
// known rectangles of an A4 page, each with an appearance).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures, SHARED } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

// reportlab's A4 in points, and the widget rectangles make_fixtures.py gives (x, y of the lower
// left corner, width, height).
const A4 = [595.2756, 841.8898];
const WIDGETS = { name: [150, 750, 200, 20], code: [150, 670, 200, 20], agree: [150, 712, 16, 16] };

// The values drawn on page 1 with each box as fractions of the page frame, and its font size as a
// fraction of the box's height.
const drawn = (s) => s.eval(() => {
  const frame = document.querySelector('.page[data-page="1"]');
  const f = frame.getBoundingClientRect();
  return [...frame.querySelectorAll('.overlay .field-value')].map((el) => {
    const r = el.getBoundingClientRect();
    return { name: el.dataset.field, text: el.textContent, left: (r.left - f.left) / f.width, top: (r.top - f.top) / f.height,
      width: r.width / f.width, height: r.height / f.height, font: parseFloat(getComputedStyle(el).fontSize) / r.height,
      children: el.children.length };
  });
});
// The text of page 1 as drawn (the page's own text layer, appearances included).
const pageText = (s) => s.eval(() => document.querySelector('.page[data-page="1"] .content').textContent);

function expectAtWidgets(values) {
  for (const v of values) {
    const [x, y, w, h] = WIDGETS[v.name];
    const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.004, `${v.name} ${what}: ${a} vs ${b}`);
    near(v.left, x / A4[0], 'left');
    near(v.top, (A4[1] - y - h) / A4[1], 'top');
    near(v.width, w / A4[0], 'width');
    near(v.height, h / A4[1], 'height');
    assert.ok(Math.abs(v.font - 0.65) < 0.05, `${v.name} font ${v.font}`);
  }
}

test('field values are drawn at their widgets, follow commits and scale with the zoom', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    // Nothing is saved: the fixture itself serves.
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'forms.pdf'));
    await s.settle();
    await s.page.waitForFunction(() => document.querySelectorAll('.page[data-page="1"] .overlay .field-value').length === 3,
      null, { timeout: 20000 });
    // The signature field has no box; the page draws the values from the widgets' appearances,
    // so the boxes hold no text of their own.
    let values = await drawn(s);
    assert.deepEqual(values.map((v) => [v.name, v.text]), [['name', ''], ['agree', ''], ['code', '']]);
    expectAtWidgets(values);
    assert.match(await pageText(s), /Ada[\s\S]*X-1|X-1[\s\S]*Ada/);
    assert.equal(s.calls('pdf.listFormFields').length, 1, 'asked for once per document');

    // Commits (the form panel's, sidebar.test.mjs) show on the page at once.
    await s.eval(() => commitFormField(G.docsById[G.activeTabId], 'name', 'Grace Hopper')
      .then(() => commitFormField(G.docsById[G.activeTabId], 'agree', 'Yes')));
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.page[data-page="1"] .content').textContent.includes('Grace Hopper'),
      null, { timeout: 20000 });
    assert.ok(!(await pageText(s)).includes('Ada'), 'the old value is gone from the page');
    values = await drawn(s);
    assert.deepEqual(values.map((v) => [v.name, v.text]), [['name', ''], ['agree', ''], ['code', '']]);

    // A value is text, never markup.
    await s.eval(() => commitFormField(G.docsById[G.activeTabId], 'name', '<img src=x onerror="window.__ovPwned=1">'));
    await s.settle();
    await s.page.waitForFunction(() => document.querySelector('.page[data-page="1"] .content').textContent.includes('<img src=x'),
      null, { timeout: 20000 });
    assert.equal(await s.eval(() => document.querySelectorAll('.page img[src="x"]').length), 0);
    values = await drawn(s);
    assert.equal(values[0].children, 0);
    assert.equal(await s.eval(() => window.__ovPwned), undefined);

    // Another zoom: the boxes stay on their widgets and the text keeps its share of the box.
    for (const zoom of ['200%', 'fit_page']) {
      await s.eval((z) => setZoom(z), zoom);
      await s.settle();
      await s.page.waitForFunction(() => document.querySelectorAll('.page[data-page="1"] .overlay .field-value').length === 3);
      expectAtWidgets(await drawn(s));
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// The Forms panel and the page's widgets are one, on a form made elsewhere (qpdf's
// appearances-1.pdf): choice fields list their options, a radio group chooses one of its
// buttons, a check box sets its own "on" state, and a click on a widget on the page opens the
// panel on that field, ready for typing.
const FORM = path.join(SHARED, 'corpus/pdf/qpdf/appearances-1.pdf');
const formSkip = skip || (existsSync(FORM) ? false : `${FORM} is missing (the shared corpus)`);
test('forms panel: choices list their options, a radio group chooses one, a widget click focuses its field', { skip: formSkip }, async () => {
  const s = await Session.start({ viewport: { width: 1200, height: 900 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), FORM);
    await s.settle();
    await s.eval(() => { $('sidebar').classList.add('open'); chooseSideTab('forms'); });
    await s.page.waitForSelector('#sideBody .field[data-name="drop1"] select');
    const options = (name) => s.eval((n) => {
      const sel = document.querySelector(`#sideBody .field[data-name="${n}"] select`);
      return sel ? [[...sel.options].map((o) => o.value), sel.value] : null;
    }, name);
    assert.deepEqual(await options('drop1'), [['nine', 'ten', 'elephant', 'twelve'], 'elephant']);
    assert.deepEqual(await options('list1'), [['1', '2', '3', '4', 'five', 'six', 'seven', 'eight', '9', '10÷', '11', '12'], '1']);
    // An editable combo box offers its options and takes any text.
    assert.deepEqual(await s.eval(() => [...document.querySelectorAll('#sideBody .field[data-name="combodrop1"] datalist option')].map((o) => o.value)),
      ['alpha', 'beta', 'gamma', 'delta']);
    await s.page.selectOption('#sideBody .field[data-name="drop1"] select', 'twelve');
    await s.settle();
    const sets = () => s.calls('pdf.setFormFieldValue').map((m) => [m.a.field_name, m.a.value]);
    assert.deepEqual(sets(), [['drop1', 'twelve']]);

    // The radio group: one button per state, the chosen one checked; choosing another unchecks it.
    const radios = (name) => s.eval((n) => [...document.querySelectorAll(`#sideBody .field[data-name="${n}"] input[type=radio]`)]
      .map((r) => [r.value, r.checked]), name);
    assert.deepEqual(await radios('r1'), [['1', false], ['2', true], ['3', false]]);
    await s.page.check('#sideBody .field[data-name="r1"] input[value="3"]');
    await s.settle();
    assert.deepEqual(await radios('r1'), [['1', false], ['2', false], ['3', true]]);
    assert.deepEqual(await radios('r2'), [['1', false], ['2', true], ['3', false]], 'the other group keeps its choice');
    assert.deepEqual(sets().slice(1), [['r1', '3']]);
    // A check box is set to the state its widget names.
    await s.page.check('#sideBody .field[data-name="checkbox1"] input[type=checkbox]');
    await s.settle();
    assert.deepEqual(sets().slice(2), [['checkbox1', 'Yes']]);

    // Each button of a radio group has its own box on the page, at its own widget; a click on one
    // chooses its state.
    const buttons = () => s.eval(() => [...document.querySelectorAll('.page[data-page="1"] .overlay .field-value[data-field="r1"]')]
      .map((el) => [el.dataset.state, Math.round(el.getBoundingClientRect().top)]));
    const r1 = await buttons();
    assert.deepEqual(r1.map((b) => b[0]), ['1', '2', '3']);
    assert.ok(r1[0][1] < r1[1][1] && r1[1][1] < r1[2][1], `one box per button, each at its own place: ${JSON.stringify(r1)}`);
    await s.page.click('.page[data-page="1"] .overlay .field-value[data-field="r1"][data-state="1"]');
    await s.settle();
    assert.deepEqual(sets().slice(3), [['r1', '1']]);
    await s.page.waitForFunction(() => document.querySelector('#sideBody .field[data-name="r1"] input[value="1"]').checked, null,
      { timeout: 5000 });
    assert.deepEqual(await radios('r1'), [['1', true], ['2', false], ['3', false]]);
    await s.page.waitForSelector('.page[data-page="1"] .overlay .field-value[data-field="r1"][data-state="1"]');

    // A click on the text field's widget on the page focuses its box; typing goes there.
    await s.page.waitForSelector('.page[data-page="1"] .overlay .field-value[data-field="text"]');
    await s.page.click('.page[data-page="1"] .overlay .field-value[data-field="text"]');
    assert.equal(await s.eval(() => document.activeElement && document.activeElement.dataset.field), 'text');
    await s.page.keyboard.type('typed n r R -');
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.deepEqual(sets().slice(4), [['text', 'typed n r R -']]);
    assert.deepEqual(await s.eval(() => [G.docsById[G.activeTabId].extraRotation || 0, G.docsById[G.activeTabId].curPage]), [0, 1]);
    // With the sidebar closed, the click opens it on the field.
    await s.eval(() => toggleSidebar());
    assert.equal(await s.eval(() => $('sidebar').classList.contains('open')), false);
    await s.page.click('.page[data-page="1"] .overlay .field-value[data-field="text2"]');
    await s.page.waitForFunction(() => document.activeElement && document.activeElement.dataset.field === 'text2', null, { timeout: 5000 });
    assert.equal(await s.eval(() => document.activeElement.value), 'salad \u00f7\u03c0\u02ac');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
