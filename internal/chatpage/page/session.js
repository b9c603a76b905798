// The chat page: the host shows the conversation through the vor* functions and
// hears the person through messages posted on the web view's channel. Every
// text is shown as text, never as markup.
(function () {
  'use strict';

  var TYPING_EVERY = 2000; // re-announce the person's typing this often (ms)
  var TYPING_IDLE = 4000; // typing stops after this long without a change (ms)
  var NEAR_BOTTOM = 80; // px from the bottom that still count as at the bottom
  var BOX_MAX = 132; // px the message box grows to before it scrolls
  var COUNT_MARGIN = 200; // the counter shows within this many characters of the limit

  var limit = 2000;
  var shown = []; // ids of the lines on the page, in order
  var rows = new Map(); // id -> row element
  var lineOf = new Map(); // id -> the line it was built from
  var sending = null; // {id, text} of the message on its way, or null
  var lastNumber = 0;
  var typingRow = null;
  var typingOn = false;
  var typingAt = 0;
  var idleTimer = 0;
  var techName = 'Your technician';

  function $(id) { return document.getElementById(id); }
  var log = $('log');
  var box = $('message');
  var button = $('sendButton');
  var notice = $('notice');
  var count = $('count');

  function post(msg) {
    try {
      var channel = window.chrome && window.chrome.webview;
      if (channel && typeof channel.postMessage === 'function') channel.postMessage(JSON.stringify(msg));
    } catch (e) {
      // Without the host nobody is listening.
    }
  }

  function cut(value) {
    var s = String(value);
    return s.length > 200 ? s.slice(0, 200) : s;
  }

  function report(e) { post({ t: 'error', text: cut(e && e.message ? e.message : e) }); }

  function text(v) { return typeof v === 'string' ? v : ''; }

  function kindOf(line) { return line.kind === 'you' || line.kind === 'system' ? line.kind : 'them'; }

  function make(tag, className, content) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (content) e.textContent = content;
    return e;
  }

  function nearBottom() { return log.scrollHeight - log.scrollTop - log.clientHeight < NEAR_BOTTOM; }

  function toBottom() { log.scrollTop = log.scrollHeight; }

  function buildRow(line, neighbour) {
    var kind = kindOf(line);
    var time = text(line.time);
    var row;
    if (kind === 'system') {
      row = make('div', 'row system');
      var pill = make('div', 'pill');
      pill.appendChild(document.createTextNode(text(line.text)));
      if (time) pill.appendChild(make('span', 'time', time));
      row.appendChild(pill);
      return row;
    }
    var more = !!neighbour && kindOf(neighbour) === kind && text(neighbour.who) === text(line.who);
    row = make('div', 'row ' + kind + (more ? ' more' : ''));
    if (kind === 'them' && !more) row.appendChild(make('div', 'sender', text(line.who)));
    if (kind === 'you') row.appendChild(make('span', 'sr', 'You'));
    var bubble = make('div', 'bubble');
    if (time) bubble.appendChild(make('span', 'time', time));
    bubble.appendChild(document.createTextNode(text(line.text)));
    row.appendChild(bubble);
    return row;
  }

  window.vorRender = function (view) {
    try {
      view = view && typeof view === 'object' ? view : {};
      var name = text(view.technician) || 'Your technician';
      techName = name;
      var heading = $('technician');
      heading.textContent = name;
      heading.title = name;
      $('avatar').textContent = text(view.initials) || '?';
      $('company').textContent = text(view.company);
      $('recording').hidden = view.recording !== true;
      if (text(view.title)) document.title = view.title;
      log.setAttribute('aria-label', 'Conversation with ' + name);
      var intro = text(view.intro);
      $('intro').textContent = intro;
      $('introRow').hidden = !intro;
      if (typeof view.maxText === 'number' && view.maxText > 0) {
        limit = view.maxText;
        box.maxLength = limit;
      }

      var lines = Array.isArray(view.lines) ? view.lines : [];
      var kept = new Set();
      lines.forEach(function (l) { if (l && typeof l.id === 'number') kept.add(l.id); });
      shown = shown.filter(function (id) {
        if (kept.has(id)) return true;
        rows.get(id).remove();
        rows.delete(id);
        lineOf.delete(id);
        return false;
      });

      var near = nearBottom();
      var last = shown.length ? shown[shown.length - 1] : 0;
      var mine = false;
      for (var i = 0; i < lines.length; i++) {
        var line = lines[i];
        if (!line || typeof line.id !== 'number' || !(line.id > last) || rows.has(line.id)) continue;
        var row = buildRow(line, i > 0 ? lines[i - 1] : null);
        log.appendChild(row);
        rows.set(line.id, row);
        lineOf.set(line.id, line);
        shown.push(line.id);
        if (kindOf(line) === 'you') mine = true;
      }
      if (typingRow) log.appendChild(typingRow);
      if (shown.length) {
        var firstRow = rows.get(shown[0]);
        if (firstRow.classList.contains('more')) {
          var rebuilt = buildRow(lineOf.get(shown[0]), null);
          firstRow.replaceWith(rebuilt);
          rows.set(shown[0], rebuilt);
        }
      }
      if (near || mine) toBottom();
      updateBox();
    } catch (e) {
      report(e);
    }
  };

  window.vorTyping = function (on) {
    try {
      if (on) {
        var near = nearBottom();
        if (!typingRow) {
          typingRow = make('div', 'row them typing');
          typingRow.setAttribute('aria-hidden', 'true');
          var bubble = make('div', 'bubble');
          for (var i = 0; i < 3; i++) bubble.appendChild(make('span'));
          typingRow.appendChild(bubble);
        }
        log.appendChild(typingRow);
        $('typingStatus').textContent = techName + ' is typing';
        if (near) toBottom();
      } else {
        if (typingRow) typingRow.remove();
        typingRow = null;
        $('typingStatus').textContent = '';
      }
    } catch (e) {
      report(e);
    }
  };

  window.vorSent = function (id, ok) {
    if (!sending || sending.id !== id) return;
    var sent = sending;
    sending = null;
    button.disabled = false;
    if (ok) {
      if (box.value.trim() === sent.text) box.value = '';
      notice.hidden = true;
    } else {
      notice.textContent = 'That message could not be sent. The session may have ended.';
      notice.hidden = false;
    }
    updateBox();
  };

  window.vorFocus = function () { box.focus(); };

  function stopTyping() {
    clearTimeout(idleTimer);
    idleTimer = 0;
    if (typingOn) {
      typingOn = false;
      post({ t: 'typing', on: false });
    }
  }

  function boxChanged() {
    if (!box.value) {
      stopTyping();
      return;
    }
    var now = Date.now();
    if (!typingOn || now - typingAt >= TYPING_EVERY) {
      typingOn = true;
      typingAt = now;
      post({ t: 'typing', on: true });
    }
    clearTimeout(idleTimer);
    idleTimer = setTimeout(stopTyping, TYPING_IDLE);
  }

  function updateBox() {
    box.style.height = 'auto';
    var needed = box.scrollHeight;
    box.style.height = Math.min(needed, BOX_MAX) + 'px';
    box.style.overflowY = needed > BOX_MAX ? 'auto' : 'hidden';
    var length = box.value.length;
    if (length > limit - COUNT_MARGIN) {
      count.textContent = length.toLocaleString('en-GB') + ' of ' + limit.toLocaleString('en-GB') + ' characters';
      count.classList.toggle('full', length >= limit);
      count.hidden = false;
    } else {
      count.hidden = true;
      count.classList.remove('full');
    }
  }

  function submit() {
    var message = box.value.trim();
    if (!message || sending) return;
    lastNumber += 1;
    sending = { id: lastNumber, text: message };
    button.disabled = true;
    post({ t: 'send', id: lastNumber, text: message });
    stopTyping();
  }

  $('compose').addEventListener('submit', function (e) {
    e.preventDefault();
    submit();
    box.focus();
  });
  box.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submit();
    }
  });
  box.addEventListener('input', function () {
    boxChanged();
    updateBox();
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') post({ t: 'hide' });
  });
  ['dragenter', 'dragover', 'drop'].forEach(function (name) {
    document.addEventListener(name, function (e) {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'none';
    });
  });
  window.open = function () { return null; };
  window.addEventListener('error', function (e) { post({ t: 'error', text: cut(e.message || 'script error') }); });

  updateBox();
  post({ t: 'ready' });
})();
