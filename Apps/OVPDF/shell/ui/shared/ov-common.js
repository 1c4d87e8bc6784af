// The page's small shared library: translation of the built-in Chinese texts, HTML escaping, a
// toast and byte counts for people. Everything hangs off the global OV.
(function (root) {
  'use strict';
  var i18n = { lang: 'auto', eff: 'zh', dict: {} };

  function bridge() {
    return root.velmor || root.ov || root.VWebView || null;
  }

  function invoke(method, payload) {
    var b = bridge();
    if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('bridge unavailable'));
    try {
      return Promise.resolve(b.invoke(method, payload || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // The translation of a Chinese text, then "{i}" replaced by the i-th further argument.
  function T(zh) {
    var text = zh == null ? '' : String(zh);
    if (i18n.lang !== 'zh' && i18n.eff !== 'zh') {
      var hit = i18n.dict && Object.prototype.hasOwnProperty.call(i18n.dict, text) ? i18n.dict[text] : '';
      if (typeof hit === 'string' && hit.length) text = hit;
    }
    var args = arguments;
    return text.replace(/\{(\d+)\}/g, function (whole, n) {
      var v = args[Number(n) + 1];
      return v == null ? '' : String(v);
    });
  }

  var ATTRS = ['placeholder', 'title', 'aria-label'];

  // Translates the text nodes and attributes below rootEl. Each node remembers its source text;
  // a value the page changed since the last pass becomes the new source.
  function applyI18n(rootEl) {
    var start = rootEl || document.body;
    if (!start) return;
    var walker = document.createTreeWalker(start, NodeFilter.SHOW_TEXT, {
      acceptNode: function (node) {
        for (var p = node.parentNode; p && p !== start.parentNode; p = p.parentNode) {
          if (p.nodeType === 1 && p.hasAttribute('data-noi18n')) return NodeFilter.FILTER_REJECT;
          if (p.nodeType === 1 && (p.tagName === 'SCRIPT' || p.tagName === 'STYLE')) return NodeFilter.FILTER_REJECT;
        }
        return /\S/.test(node.nodeValue) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
      }
    });
    var node;
    while ((node = walker.nextNode())) {
      if (node.__ovSrc === undefined || node.nodeValue !== node.__ovOut) node.__ovSrc = node.nodeValue;
      var key = node.__ovSrc.trim();
      var out = node.__ovSrc.replace(key, T(key));
      node.__ovOut = out;
      if (node.nodeValue !== out) node.nodeValue = out;
    }
    var els = start.querySelectorAll('*');
    for (var i = -1; i < els.length; i++) {
      var el = i < 0 ? start : els[i];
      if (el.nodeType !== 1 || el.closest('[data-noi18n]')) continue;
      for (var a = 0; a < ATTRS.length; a++) {
        var name = ATTRS[a];
        if (!el.hasAttribute(name)) continue;
        var store = '__ovAttr_' + name;
        var cur = el.getAttribute(name);
        if (el[store] === undefined || cur !== el[store + '_out']) el[store] = cur;
        var val = el[store].replace(el[store].trim(), T(el[store].trim()));
        el[store + '_out'] = val;
        if (cur !== val) el.setAttribute(name, val);
      }
      if (el.hasAttribute('data-i18n')) el.textContent = T(el.getAttribute('data-i18n'));
      if (el.hasAttribute('data-i18n-ph')) el.setAttribute('placeholder', T(el.getAttribute('data-i18n-ph')));
    }
  }

  // Asks the native side for the language state and translates the page.
  function loadI18n(binding, after) {
    var done = function (reply) {
      var state = reply;
      if (typeof state === 'string') {
        try { state = JSON.parse(state); } catch (e) { state = null; }
      }
      if (!state || typeof state !== 'object') state = { lang: 'auto', eff: 'zh', dict: {} };
      i18n = {
        lang: String(state.lang || 'auto'),
        eff: String(state.eff || 'zh'),
        dict: state.dict && typeof state.dict === 'object' ? state.dict : {}
      };
      document.documentElement.lang = i18n.eff === 'en' ? 'en' : 'zh-Hans';
      applyI18n();
      if (typeof after === 'function') after();
    };
    return invoke(binding || 'app.i18n', {}).then(done, function () { done(null); });
  }

  function esc(s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }

  var toastTimer = 0;
  function toast(msg, ms) {
    var el = document.getElementById('toast');
    if (!el) {
      el = document.createElement('div');
      el.id = 'toast';
      el.className = 'ov-toast';
      document.body.appendChild(el);
    }
    el.textContent = T(msg);
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.classList.remove('show'); }, ms === true ? 3600 : (ms || 2600));
  }

  function fmtSize(bytes) {
    var n = Number(bytes) || 0;
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var u = 0;
    while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    if (u === 0) return Math.round(n) + ' B';
    return (n < 10 ? n.toFixed(2) : n.toFixed(1)) + ' ' + units[u];
  }

  var OV = {
    T: T,
    applyI18n: applyI18n,
    loadI18n: loadI18n,
    esc: esc,
    toast: toast,
    fmtSize: fmtSize,
    invoke: invoke
  };
  Object.defineProperty(OV, 'I18N', { get: function () { return i18n; }, enumerable: true });
  root.OV = OV;
})(window);
