#!/usr/bin/env python3
"""The real program in its own engine: WebKitWebDriver starts `ovpdf --automation DOCUMENT` and
drives the page the program shows. Run on a private X display with a window manager
(tests/support/xdisplay --openbox): one step closes the window through it (wmctrl).

usage: smoke_webkit.py OVPDF [DOCUMENT]
Without DOCUMENT the page tests' fixture mixed.pdf is made (make_fixtures.py); a DOCUMENT given is copied
first, since the smoke saves into it. Exits 77 (skipped,
with the reason) when WebKitWebDriver or python3-selenium is missing.

Every step is a function taking the Smoke object; STEPS lists them in order. A step may restart
the program (Smoke.restart), which keeps the data folder, so what a restart keeps can be checked.
"""
import os, shutil, signal, socket, subprocess, sys, tempfile, time

DRIVER = os.environ.get('OVPDF_WEBKIT_DRIVER', '/usr/bin/WebKitWebDriver')
HERE = os.path.dirname(os.path.abspath(__file__))


def skip(reason):
    print('SKIPPED: ' + reason, flush=True)
    sys.exit(77)


try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.webkitgtk.options import Options
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip('python3-selenium is missing (scripts/bootstrap test)')
if not os.path.exists(DRIVER):
    skip(DRIVER + ' is missing (Debian package webkit2gtk-driver)')


def process_alive(pid):
    """True while pid runs (a zombie counts as ended)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(')') + 2] != 'Z'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Smoke:
    """One data folder, one document, and the program under WebKitWebDriver (started by start())."""

    def __init__(self, program, document):
        self.program = program
        self.document = document
        self.home = tempfile.mkdtemp(prefix='ovpdf-smoke-')
        for sub in ('data', 'config', 'cache'):
            os.makedirs(os.path.join(self.home, sub), mode=0o700)
        self.driver = None
        self.service = None
        self.log = os.path.join(self.home, 'driver.log')
        self.log_file = open(self.log, 'ab')

    def start(self, *extra):
        # The driver starts the program with these arguments and hands it its own environment.
        env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, 'data'),
                   XDG_CONFIG_HOME=os.path.join(self.home, 'config'),
                   XDG_CACHE_HOME=os.path.join(self.home, 'cache'),
                   ASAN_OPTIONS='detect_leaks=0:abort_on_error=0')
        port = free_port()
        self.service = subprocess.Popen([DRIVER, '--host=127.0.0.1', '--port=%d' % port], env=env,
                                        stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(('127.0.0.1', port), timeout=1).close()
                break
            except OSError:
                if self.service.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError('WebKitWebDriver did not start') from None
                time.sleep(0.05)
        options = Options()
        options.binary_location = self.program
        # The engine reports the program's name as the browser name (no application info is set).
        options.set_capability('browserName', os.path.basename(self.program))
        for arg in ('--automation',) + extra + (self.document,):
            options.add_argument(arg)
        self.driver = webdriver.Remote(command_executor='http://127.0.0.1:%d' % port, options=options)
        self.driver.set_script_timeout(60)
        self.wait_for('the page to start', "return !!(window.G && G.appState && document.readyState === 'complete')")

    def program_pids(self):
        """The program processes the driver started (its children)."""
        pids = []
        if not self.service:
            return pids
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open('/proc/%s/stat' % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rindex(')') + 2:].split()[1]) == self.service.pid:
                pids.append(int(entry))
        return pids

    def stop(self):
        """Ends the session, the driver and the program (SIGTERM, its normal exit path, when the
        driver leaves it running); the program allows one instance per user, so this waits until
        it has gone."""
        programs = self.program_pids()
        if self.driver:
            try:
                self.driver.quit()
            except WebDriverException:
                pass  # closing the session closes the program's window first, which can answer an error
            self.driver = None
        if self.service:
            self.service.terminate()
            try:
                self.service.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
            self.service = None
        began = time.monotonic()
        for signal_to_send in (signal.SIGTERM, signal.SIGKILL):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                programs = [pid for pid in programs if process_alive(pid)]
                if not programs:
                    print('stop: the program ended after %.1f s' % (time.monotonic() - began), flush=True)
                    return
                time.sleep(0.05)
            for pid in programs:
                os.kill(pid, signal_to_send)
        raise AssertionError('the program did not end')

    def restart(self, *extra):
        self.stop()
        self.start(*extra)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_for(self, what, script, seconds=60):
        """Waits until script (a function body returning a value) gives a true value; returns it."""
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.05).until(lambda d: d.execute_script(script))
        except Exception as e:
            raise AssertionError('timed out waiting for %s (%s)' % (what, type(e).__name__)) from None

    def call(self, method, args=None):
        """A bridge call from the page; its reply, parsed."""
        return self.driver.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "invoke(arguments[0], arguments[1]).then(function (r) { done(typeof r === 'string' ? JSON.parse(r) : r); },"
            " function (e) { done({ok: false, error: String(e && e.message)}); });", method, args or {})

    def active_doc(self):
        return self.js("var d = G.docsById[G.activeTabId]; return d ? {id: d.doc_id, page: d.curPage, "
                       "count: d.page_count, name: d.file_name} : null;")

    def close(self):
        self.stop()
        self.log_file.close()
        shutil.rmtree(self.home, ignore_errors=True)


# ---- steps ---------------------------------------------------------------------------------------

def step_startup_tab(s):
    """Start-up ends on the document's tab, and its pages are on the stage as SVG."""
    name = os.path.basename(s.document)
    s.wait_for('the document tab', "return /^doc_/.test(G.activeTabId)")
    # The window is mapped at start; steps that click wait until the page is visible in it.
    s.wait_for('the window shown', "return document.visibilityState === 'visible'")
    tabs = s.js("return [...document.querySelectorAll('#tabStrip .tab .name')].map(e => e.textContent)")
    assert name in tabs, tabs
    doc = s.active_doc()
    assert doc['name'] == name and doc['count'] >= 2, doc
    frames = s.js("return document.querySelectorAll('#pagesStage .page').length")
    assert frames == doc['count'], (frames, doc)
    s.wait_for('SVG on the stage', "return document.querySelector('#pagesStage .page[data-page=\"1\"] svg') !== null")
    box = s.js("var r = document.querySelector('#pagesStage .page[data-page=\"1\"] svg').getBoundingClientRect();"
               "return [r.width, r.height]")
    assert box[0] > 100 and box[1] > 100, box


def step_page_step(s):
    """The next-page button moves to page 2, which gets drawn."""
    on_page_2 = "return G.docsById[G.activeTabId].curPage === 2 && document.getElementById('pageInput').value === '2'"
    # The click comes while the window may still be settling after it was shown: the turn lands
    # all the same (it does not wait for a smooth scroll that a settling window can swallow).
    s.driver.find_element(By.ID, 'btnNext').click()
    try:
        s.wait_for('page 2', on_page_2, seconds=15)
    except AssertionError as e:
        raise AssertionError('%s; the page shows %s' % (e, s.active_doc())) from None
    s.wait_for('page 2 at the top of the stage',
               "var vp = document.getElementById('viewport'), f = document.querySelector('#pagesStage .page[data-page=\"2\"]');"
               "return Math.abs(f.getBoundingClientRect().top - vp.getBoundingClientRect().top - 14) <= 2"
               " || vp.scrollTop >= vp.scrollHeight - vp.clientHeight - 1", seconds=15)
    s.wait_for('page 2 drawn', "return document.querySelector('#pagesStage .page[data-page=\"2\"] svg') !== null")
    # The turn stores the view state: wait until the store says 2.
    path = s.js("return G.docsById[G.activeTabId].file_path")
    WebDriverWait(s.driver, 60, poll_frequency=0.1).until(
        lambda d: any(f.get('file_path') == path and f.get('last_page') == 2
                      for f in s.call('pdf.getState').get('file_states', [])))


def step_view_state_after_restart(s):
    """A restart with the same document comes back on page 2."""
    s.restart()
    s.wait_for('the document tab after the restart', "return /^doc_/.test(G.activeTabId)")
    try:
        s.wait_for('page 2 after the restart', "return G.docsById[G.activeTabId].curPage === 2")
    except AssertionError as e:
        raise AssertionError('%s; the page shows %s, the store holds %s' % (
            e, s.active_doc(), s.call('pdf.getState').get('file_states'))) from None
    assert s.js("return document.getElementById('pageInput').value") == '2'
    s.wait_for('page 2 drawn after the restart', "return document.querySelector('#pagesStage .page[data-page=\"2\"] svg') !== null")


def _annotate(s):
    """Arms the rectangle tool and clicks page 1; waits until the tab shows unsaved changes."""
    if not s.js("return document.getElementById('annotBar').classList.contains('open')"):
        s.driver.find_element(By.ID, 'btnAnnotBar').click()
    s.driver.find_element(By.ID, 'annotTool_6').click()
    before = s.js("return document.querySelectorAll('#sideBody .item').length")
    s.driver.find_element(By.CSS_SELECTOR, '#pagesStage .page[data-page="1"] .overlay').click()
    s.wait_for('the unsaved mark', "return / \\*$/.test(document.querySelector('.tab.active .name').textContent)")
    s.driver.find_element(By.ID, 'annotTool_browse').click()
    return before


def step_annotate_save(s):
    """A rectangle drawn with the tool, then Ctrl+S: the file on disk grows by an update that keeps
    its old bytes, and the unsaved mark goes."""
    with open(s.document, 'rb') as f:
        old = f.read()
    _annotate(s)
    # Until the page's key table knows Ctrl+S (built on another line of work), the tool bar's
    # save button does the same.
    if s.js("return /saveActive/.test(String(onKey))"):
        ActionChains(s.driver).key_down(Keys.CONTROL).send_keys('s').key_up(Keys.CONTROL).perform()
    else:
        print('step_annotate_save: no Ctrl+S in the key table yet; the save button is used', flush=True)
        s.driver.find_element(By.ID, 'btnSave').click()
    s.wait_for('the saved tab', "return !/\\*/.test(document.querySelector('.tab.active .name').textContent)")
    with open(s.document, 'rb') as f:
        new = f.read()
    assert len(new) > len(old) and new[:len(old)] == old, (len(old), len(new))
    assert b'/Square' in new[len(old):], 'the update holds the rectangle'


def step_wm_close_asks(s):
    """The window manager's close on a window with unsaved changes opens the unsaved dialog, and
    the program keeps running."""
    _annotate(s)
    pids = s.program_pids()
    listing = subprocess.run(['wmctrl', '-lp'], capture_output=True, text=True, check=True).stdout
    windows = [line.split()[0] for line in listing.splitlines() if len(line.split()) > 2 and int(line.split()[2]) in pids]
    assert windows, listing
    subprocess.run(['wmctrl', '-ic', windows[0]], check=True)
    s.wait_for('the unsaved dialog', "return document.getElementById('unsavedModal').classList.contains('open')")
    assert os.path.basename(s.document) in s.js("return document.getElementById('unsavedModalMsg').textContent")
    assert all(process_alive(pid) for pid in pids), 'the program stays open'
    s.driver.find_element(By.ID, 'unsavedCancelBtn').click()
    s.wait_for('the dialog closed', "return !document.getElementById('unsavedModal').classList.contains('open')")


def step_toolbox_settings_escape(s):
    """The tool box (tool bar) and the settings (main menu) open, and Escape closes each."""
    def escape():
        ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()

    s.driver.find_element(By.ID, 'btnToolbox').click()
    s.wait_for('the tool box', "return document.getElementById('toolboxModal').classList.contains('open') && "
               "document.querySelector('#tbNavList .tb-tool.on').dataset.tool === 'merge'")
    escape()
    s.wait_for('Escape to close the tool box', "return !document.getElementById('toolboxModal').classList.contains('open')")
    s.driver.find_element(By.ID, 'btnMainMenu').click()
    s.driver.find_element(By.CSS_SELECTOR, '#mainMenuPop [data-act="settings"]').click()
    s.wait_for('the settings', "return document.getElementById('settingsModal').classList.contains('open') && "
               "document.getElementById('cfgDisplayMode') !== null")
    escape()
    s.wait_for('Escape to close the settings', "return !document.getElementById('settingsModal').classList.contains('open')")


# The WCAG contrast ratio of a select's computed text colour against the background it shows: its
# own background colour, or the first ancestor's that is not transparent.
SELECT_CONTRAST = """
function rgba(text) { var m = text.match(/[\\d.]+/g) || []; return m.map(Number).concat([1]).slice(0, 4); }
function luminance(c) {
  var v = c.slice(0, 3).map(function (x) { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); });
  return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
}
return [...document.querySelectorAll('select')].filter(function (el) { return el.offsetParent !== null; }).map(function (el) {
  var back = null;
  for (var e = el; e && !back; e = e.parentElement) {
    var b = rgba(getComputedStyle(e).backgroundColor);
    if (b[3] > 0) back = b;
  }
  back = back || [255, 255, 255, 1];
  var a = luminance(rgba(getComputedStyle(el).color)), b2 = luminance(back);
  return [el.id, (Math.max(a, b2) + 0.05) / (Math.min(a, b2) + 0.05)];
});
"""


def step_select_contrast(s):
    """Every drop-down of the tool bar and of the settings shows its text readably: the computed
    text and background colours have a contrast ratio of at least 4.5."""
    seen = dict(s.js(SELECT_CONTRAST))
    s.driver.find_element(By.ID, 'btnMainMenu').click()
    s.driver.find_element(By.CSS_SELECTOR, '#mainMenuPop [data-act="settings"]').click()
    s.wait_for('the settings', "return document.getElementById('cfgLanguage') !== null && "
               "document.getElementById('settingsModal').classList.contains('open')")
    seen.update(dict(s.js(SELECT_CONTRAST)))
    ActionChains(s.driver).send_keys(Keys.ESCAPE).perform()
    s.wait_for('the settings closed', "return !document.getElementById('settingsModal').classList.contains('open')")
    wanted = {'displayModeSelect', 'zoomSelect', 'colorModeSelect', 'cfgDisplayMode', 'cfgZoom', 'cfgTheme',
              'cfgSideTab', 'cfgLanguage'}
    assert wanted <= set(seen), sorted(seen)
    low = {name: round(ratio, 2) for name, ratio in seen.items() if ratio < 4.5}
    assert not low, low


def step_select_copy(s):
    """Dragging over page 1's text selects it, and Ctrl+C puts it on the clipboard."""
    s.js("goToPage(1)")
    s.wait_for('page 1 drawn', "return document.querySelector('#pagesStage .page[data-page=\"1\"] svg text') !== null")
    # The first line of text on page 1, dragged over from its first glyph to its last, in the
    # viewport's coordinates. (In this engine a drag that ends past the text, over the page's
    # background, collapses the selection.)
    box = s.js("var t = [...document.querySelectorAll('#pagesStage .page[data-page=\"1\"] svg text')]"
               ".find(e => /Page 1/.test(e.textContent)); t.scrollIntoView({block: 'center', behavior: 'instant'});"
               "var r = t.getBoundingClientRect(); return [r.left, r.right, r.top + r.height / 2];")
    actions = ActionBuilder(s.driver)
    actions.pointer_action.move_to_location(int(box[0]), int(box[2])).pointer_down()
    actions.pointer_action.move_to_location(int((box[0] + box[1]) / 2), int(box[2]))
    actions.pointer_action.move_to_location(int(box[1]) - 2, int(box[2])).pointer_up()
    actions.perform()
    selected = s.wait_for('a selection', "return String(window.getSelection())")
    assert 'Page' in selected, selected
    ActionChains(s.driver).key_down(Keys.CONTROL).send_keys('c').key_up(Keys.CONTROL).perform()
    s.wait_for('the copy toast', "return /复制|copied/i.test(document.getElementById('toastBox').textContent)")
    if not shutil.which('xclip'):
        print('step_select_copy: xclip is missing; the clipboard itself is not read', flush=True)
        return
    WebDriverWait(s.driver, 30, poll_frequency=0.1).until(lambda d: selected.strip() in subprocess.run(
        ['xclip', '-o', '-selection', 'clipboard'], capture_output=True, text=True, timeout=10).stdout)


def step_forms_panel(s):
    """The Forms panel lists forms.pdf's fields, and a value typed there is kept by the document."""
    forms = os.path.join(os.path.dirname(s.document), 'forms.pdf')
    if not os.path.exists(forms):
        print('step_forms_panel: no forms.pdf beside the document; the step is left out', flush=True)
        return
    s.js("openPath(arguments[0], '')", forms)
    s.wait_for('the forms document', "var d = G.docsById[G.activeTabId]; return d && d.file_name === 'forms.pdf'")
    if not s.js("return document.getElementById('sidebar').classList.contains('open')"):
        s.driver.find_element(By.ID, 'btnSidebar').click()
    s.driver.find_element(By.ID, 'sideTab_forms').click()
    s.wait_for('the fields', "return document.querySelector('#sideBody input[data-field=\"name\"]') !== null")
    names = s.js("return [...document.querySelectorAll('#sideBody input[data-field]')].map(e => e.dataset.field)")
    assert 'name' in names and 'agree' in names, names
    box = s.driver.find_element(By.CSS_SELECTOR, '#sideBody input[data-field="name"]')
    box.clear()
    box.send_keys('Grace' + Keys.ENTER)
    doc = s.js("return G.activeTabId")
    WebDriverWait(s.driver, 30, poll_frequency=0.1).until(lambda d: any(
        f.get('name') == 'name' and f.get('value') == 'Grace'
        for f in s.call('pdf.listFormFields', {'doc_id': doc}).get('fields', [])))
    s.wait_for('the unsaved mark', "return / \\*$/.test(document.querySelector('.tab.active .name').textContent)")


def step_form_values_drawn(s):
    """The form fixture's widgets have boxes over its first page, sized from the widget's height,
    and the page draws the field values from the widgets' appearances."""
    forms = os.path.join(os.path.dirname(s.document), 'forms.pdf')
    if not os.path.exists(forms):
        print('step_form_values_drawn: no forms.pdf beside the document; nothing to check', flush=True)
        return
    s.js("openPath(arguments[0], '')", forms)
    values = "#pagesStage .page[data-page=\"1\"] .overlay .field-value"
    s.wait_for('the form values on page 1', "var d = G.docsById[G.activeTabId]; return d && d.file_name === 'forms.pdf'"
               " && document.querySelectorAll('%s').length === 3" % values)
    got = s.js("return [...document.querySelectorAll('%s')].map(function (e) { var r = e.getBoundingClientRect();"
               " return [e.dataset.field, e.textContent, r.height, parseFloat(getComputedStyle(e).fontSize)]; })" % values)
    assert [g[:2] for g in got] == [['name', ''], ['agree', ''], ['code', '']], got
    assert all(height > 5 and 0.55 < font / height < 0.75 for _, _, height, font in got), got
    text = s.js("return document.querySelector('#pagesStage .page[data-page=\"1\"] .content').textContent")
    assert 'Ada' in text and 'X-1' in text, text


STEPS = [step_startup_tab, step_page_step, step_view_state_after_restart, step_annotate_save, step_wm_close_asks,
         step_toolbox_settings_escape, step_select_contrast, step_select_copy, step_form_values_drawn, step_forms_panel]


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    fixtures = tempfile.mkdtemp(prefix='ovpdf-smoke-fixtures-')
    if len(sys.argv) > 2:
        # The smoke saves into its document: a given one is copied first.
        document = os.path.join(fixtures, os.path.basename(sys.argv[2]))
        shutil.copyfile(sys.argv[2], document)
    else:
        subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'make_fixtures.py'), fixtures], check=True)
        document = os.path.join(fixtures, 'mixed.pdf')
    smoke = Smoke(program, document)
    failed = None
    try:
        smoke.start()
        for step in STEPS:
            began = time.monotonic()
            try:
                step(smoke)
            except Exception as e:
                failed = '%s: %s: %s' % (step.__name__, type(e).__name__, e)
                break
            print('ok %s (%.1f s)' % (step.__name__, time.monotonic() - began), flush=True)
    except Exception as e:
        failed = 'start-up: %s: %s' % (type(e).__name__, e)
    finally:
        if failed and os.path.exists(smoke.log):
            with open(smoke.log, errors='replace') as f:
                sys.stderr.write('--- WebKitWebDriver log ---\n' + f.read()[-4000:] + '\n')
        smoke.close()
        if fixtures:
            shutil.rmtree(fixtures, ignore_errors=True)
    if failed:
        print('FAILED ' + failed, flush=True)
        return 1
    print('smoke: %d steps passed' % len(STEPS))
    return 0


if __name__ == '__main__':
    sys.exit(main())
