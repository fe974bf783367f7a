// The page side of a window: applies the runtime's patch lists to the
// document, sends events back through the bridge, and keeps links from
// navigating the window (their addresses go to the system browser instead).
// It also does what must happen at once, in the page: it keeps the keyboard
// inside an open dialog, brings into view what a patch marks with
// `data-reveal`, and paces the stylesheet's pulses.
(function () {
  'use strict';

  var SVG_NS = 'http://www.w3.org/2000/svg';
  var nodes = new Map();
  nodes.set(0, document.body);
  var bridge = null;
  // Numbers every message sent; a node remembers the number of its last
  // input or change, so a value the runtime set in answer to an older one
  // cannot undo keys typed since.
  var seq = 0;

  function forget(node) {
    if (node.__qnId !== undefined) nodes.delete(node.__qnId);
    if (node.__qnWatched) outOfView.unobserve(node);
    for (var c = node.firstChild; c; c = c.nextSibling) forget(c);
  }

  function send(msg) {
    if (bridge) bridge.event(JSON.stringify(msg));
  }

  function listen(node, id, type, flags) {
    var own = node.__qnListeners || (node.__qnListeners = {});
    if (own[type]) node.removeEventListener(type, own[type]);
    var fn = function (ev) {
      // Applied here, at once: the runtime's answer comes too late for them.
      if (flags & 1) ev.stopPropagation();
      if (flags & 2) ev.preventDefault();
      var t = ev.target;
      seq += 1;
      if (ev.type === 'input' || ev.type === 'change') node.__qnSent = seq;
      send({
        id: id,
        type: ev.type,
        value: t && typeof t.value === 'string' ? t.value : '',
        checked: !!(t && t.checked === true),
        clientX: typeof ev.clientX === 'number' ? ev.clientX : 0,
        key: typeof ev.key === 'string' ? ev.key : '',
        seq: seq
      });
    };
    own[type] = fn;
    node.addEventListener(type, fn);
  }

  function unlisten(node, type) {
    var own = node.__qnListeners;
    if (own && own[type]) {
      node.removeEventListener(type, own[type]);
      delete own[type];
    }
  }

  function make(id, node) {
    node.__qnId = id;
    nodes.set(id, node);
  }

  // ---- dialogs ----
  // A dialog is a box of class "modal" over a backdrop. When one opens the
  // focus moves into it, Tab and Shift+Tab go round its controls only, and
  // Escape presses its "modal-close" button, which is what its cancel does.
  // When it closes the focus goes back where it was.
  var dialogs = document.getElementsByClassName('modal');  // live
  var dialog = null;  // the one opened last

  function isDialogClass(value) {
    return (' ' + value + ' ').indexOf(' modal ') >= 0;
  }

  function stops(box) {
    var all = box.querySelectorAll('input, select, textarea, button, a[href], [tabindex]');
    return Array.prototype.filter.call(all, function (e) {
      return !e.disabled && e.tabIndex >= 0 && e.getClientRects().length > 0;
    });
  }

  // Its first field, or else its first button.
  function firstStop(box) {
    var all = stops(box);
    for (var i = 0; i < all.length; i++) {
      if (/^(INPUT|SELECT|TEXTAREA)$/.test(all[i].tagName)) return all[i];
    }
    return all[0] || null;
  }

  function followDialogs(opened) {
    var closed = dialog && !dialog.isConnected ? dialog : null;
    if (opened && opened.isConnected && opened !== dialog) {
      // One that takes another's place hands the focus back to its opener.
      opened.__qnOpener = closed ? closed.__qnOpener : document.activeElement;
      dialog = opened;
      var first = firstStop(opened);
      if (first) first.focus();
    } else if (closed) {
      dialog = null;
      var back = closed.__qnOpener;
      if (back && back.isConnected && back.focus) back.focus();
    }
  }

  document.addEventListener('keydown', function (ev) {
    var box = dialogs.length ? dialogs[dialogs.length - 1] : null;
    if (!box) return;
    if (ev.key === 'Escape') {
      var close = box.querySelector('.modal-close');
      if (close) {
        ev.preventDefault();
        close.click();
      }
    } else if (ev.key === 'Tab') {
      ev.preventDefault();
      var all = stops(box);
      if (!all.length) return;
      var at = all.indexOf(document.activeElement);
      var next = ev.shiftKey ? (at <= 0 ? all.length - 1 : at - 1)
                             : (at < 0 || at === all.length - 1 ? 0 : at + 1);
      all[next].focus();
    }
  }, true);

  // ---- bringing into view ----
  // An element whose `data-reveal` is set, on its creation or to a new value,
  // is scrolled into view inside its nearest scrolling box once the patch
  // list is applied: the least scroll that shows it whole, or its top at the
  // top when it is taller than the box. Renders that leave the value alone
  // scroll nothing, so the runtime decides when by changing the value.
  function reveal(node) {
    var box = node.parentElement;
    while (box && box !== document.body) {
      var overflow = getComputedStyle(box).overflowY;
      if ((overflow === 'auto' || overflow === 'scroll') && box.scrollHeight > box.clientHeight) break;
      box = box.parentElement;
    }
    if (!box || box === document.body) return;
    var r = node.getBoundingClientRect();
    var top = box.getBoundingClientRect().top + box.clientTop;
    var bottom = top + box.clientHeight;
    if (r.top < top || r.height > box.clientHeight) box.scrollTop += r.top - top;
    else if (r.bottom > bottom) box.scrollTop += r.bottom - bottom;
  }

  // ---- pulses ----
  // The stylesheet's pulses (a dot or a tag that pulses, a card that waits
  // for approval) would have the page drawn again at the screen's full rate
  // for as long as one shows: without a graphics card that keeps a core busy.
  // Each is held still here (a rate of 0, not pause(): a paused one would
  // outlive its class) and moved on by one clock a few times a second, all in
  // step, so the look stays and the page is drawn a few times a second. The
  // re-check switch turns for as long as a check runs, so it moves on the
  // same clock. A pulse is held as it starts, by itself: nothing else is
  // looked at, so a list of a thousand pulsing rows costs per change what
  // one row costs. Only the pulses in view live. While the window is hidden
  // or minimised (the page is then hidden) they all stand still.
  var PULSES = {'pulse': true, 'awaiting-glow': true};
  var PULSE_STEP_MS = 200;
  var pulseClock = 0;
  var held = new Set();  // the live pulses, each held at rate 0

  function paced(name, target) {
    return PULSES[name] === true ||
        (name === 'spin' && target.classList.contains('spinning'));
  }

  // Pulsing elements out of view have their pulses cancelled, so the page
  // keeps as many live as there are in view; one that comes into view again
  // gets its pulse back from the stylesheet (and held as it starts). What is
  // watched is the pulse's view unit: the nearest element marked
  // data-view-unit (a block of a long list's rows, drawn only in view), else
  // the element itself, so that a list of thousands of pulsing rows gives the
  // page a few dozen elements to look at per frame, not thousands.
  var outOfView = typeof IntersectionObserver === 'function'
      ? new IntersectionObserver(function (entries) {
        var back = [];
        for (var i = 0; i < entries.length; i++) {
          var unit = entries[i].target;
          unit.__qnOutOfView = !entries[i].isIntersecting;
          unit.__qnPulsing.forEach(function (target) {
            if (!target.isConnected) {
              unit.__qnPulsing.delete(target);
            } else if (unit.__qnOutOfView) {
              var own = target.getAnimations();
              for (var k = 0; k < own.length; k++) {
                if (paced(own[k].animationName, target)) setAside(target, own[k]);
              }
            } else if (target.__qnCancelled) {
              target.__qnCancelled = false;
              back.push(target);
            }
          });
        }
        // Their old pulses end with one look at the style, for all of them.
        for (var b = 0; b < back.length; b++) back[b].style.animationName = 'none';
        if (back.length) getComputedStyle(back[0]).animationName;
        for (var c = 0; c < back.length; c++) back[c].style.animationName = '';
      })
      : null;

  function setAside(target, a) {
    held.delete(a);
    a.cancel();
    target.__qnCancelled = true;
  }

  // The unit whose view decides the pulse of `target`, watched from now on.
  function watchView(target) {
    if (!outOfView) return null;
    if (target.__qnUnit && target.__qnUnit.isConnected) return target.__qnUnit;
    var unit = target.closest('[data-view-unit]') || target;
    target.__qnUnit = unit;
    if (!unit.__qnPulsing) {
      unit.__qnPulsing = new Set();
      outOfView.observe(unit);
    }
    unit.__qnPulsing.add(target);
    return unit;
  }

  // Holds one pulse at the clock's step; at its start while nobody sees it.
  function hold(a, at, live) {
    if (a.playbackRate !== 0) a.playbackRate = 0;
    var length = live ? a.effect.getTiming().duration : 0;
    a.currentTime = length > 0 ? at % length : 0;
  }

  function clockNow() {
    return Math.floor(performance.now() / PULSE_STEP_MS) * PULSE_STEP_MS;
  }

  function keepClock() {
    if (!document.hidden && held.size) {
      if (!pulseClock) pulseClock = setInterval(stepPulses, PULSE_STEP_MS);
    } else if (pulseClock) {
      clearInterval(pulseClock);
      pulseClock = 0;
    }
  }

  // Every live pulse, one step on; those gone with their class or their
  // element are let go.
  function stepPulses() {
    var live = !document.hidden;
    var at = clockNow();
    // All the looks first, then all the moves: a look after a move would
    // have the page work out its style again, once per pulse.
    var still = [];
    held.forEach(function (a) {
      var target = a.effect && a.effect.target;
      if (a.playState === 'idle' || !target || !target.isConnected) held.delete(a);
      else still.push(a);
    });
    for (var i = 0; i < still.length; i++) hold(still[i], at, live);
    keepClock();
  }

  // A pulse that starts, by the stylesheet or a class a patch set: its own
  // element's animations only. One that starts out of view (a row's class
  // changed below the fold) waits, cancelled, until its row is scrolled to.
  document.addEventListener('animationstart', function (ev) {
    var target = ev.target;
    if (!(target instanceof Element) || !paced(ev.animationName, target)) return;
    var own = target.getAnimations();
    for (var k = 0; k < own.length; k++) {
      var a = own[k];
      if (a.animationName !== ev.animationName || held.has(a)) continue;
      var unit = watchView(target);
      if (unit && unit.__qnOutOfView) {
        setAside(target, a);
        continue;
      }
      held.add(a);
      hold(a, clockNow(), !document.hidden);
    }
    keepClock();
  }, true);
  document.addEventListener('visibilitychange', stepPulses);

  // Text in a size, weight or style the page has not drawn before makes the
  // engine look its font up: a round trip to the application for each family
  // of the font stack that the machine lacks, before the one it has. A column
  // first drawn while a folder's check keeps every core busy waited over a
  // hundred milliseconds on those answers. So, once its stylesheet is in, the
  // page draws a word unseen in each size, weight and style the stylesheet
  // names, one at a time when the page is idle: each costs a few round trips,
  // and a click later costs none.
  var fontsWarmed = false;
  function warmFonts() {
    var sizes = {}, weights = {normal: 1}, styles = {normal: 1};
    function keep(set, value) {
      if (value && !/^(inherit|initial|unset|revert)$/.test(value)) set[value] = 1;
    }
    function collect(rules) {
      for (var i = 0; i < rules.length; i++) {
        var r = rules[i];
        if (r.style) {
          keep(sizes, r.style.fontSize);
          keep(weights, r.style.fontWeight);
          keep(styles, r.style.fontStyle);
        } else if (r.cssRules) {
          collect(r.cssRules);
        }
      }
    }
    for (var s = 0; s < document.styleSheets.length; s++) {
      collect(document.styleSheets[s].cssRules);
    }
    keep(sizes, getComputedStyle(document.body).fontSize);
    var queue = [];
    Object.keys(sizes).forEach(function (size) {
      Object.keys(weights).forEach(function (weight) {
        Object.keys(styles).forEach(function (style) {
          queue.push('font-size:' + size + ';font-weight:' + weight + ';font-style:' + style);
        });
      });
    });
    var box = document.createElement('div');
    box.setAttribute('aria-hidden', 'true');
    box.style.cssText = 'position:fixed;left:-10000px;top:0;visibility:hidden;' +
        'pointer-events:none;white-space:nowrap';
    var word = document.createElement('span');
    word.textContent = 'Aa0';
    box.appendChild(word);
    function step() {
      var font = queue.shift();
      if (font === undefined) return;
      word.style.cssText = font;
      document.body.appendChild(box);
      void word.offsetWidth;  // lays the word out now, and so looks its font up
      document.body.removeChild(box);
      requestIdleCallback(step);
    }
    requestIdleCallback(step);
  }

  function apply(ops) {
    var opened = null;
    var reveals = [];
    function setAttr(node, name, value) {
      node.setAttribute(name, value);
      if (name === 'class') {
        if (isDialogClass(value)) opened = node;
      } else if (name === 'data-reveal') {
        reveals.push(node);
      }
    }
    // A node made inside a new subtree: its attributes, then its place at
    // the end of its parent.
    function made(op, node, attrs) {
      make(op[1], node);
      if (attrs) {
        for (var a = 0; a < attrs.length; a += 2) setAttr(node, attrs[a], attrs[a + 1]);
      }
      if (op[3] !== undefined && op[3] !== null) nodes.get(op[3]).appendChild(node);
    }
    for (var i = 0; i < ops.length; i++) {
      var op = ops[i];
      var node = nodes.get(op[1]);
      switch (op[0]) {
        case 'create': made(op, document.createElement(op[2]), op[4]); break;
        case 'create_svg': made(op, document.createElementNS(SVG_NS, op[2]), op[4]); break;
        case 'create_text': made(op, document.createTextNode(op[2]), null); break;
        case 'insert': {
          var child = nodes.get(op[2]);
          var before = op[3] === null ? null : nodes.get(op[3]) || null;
          node.insertBefore(child, before);
          break;
        }
        case 'remove':
          if (node) {
            if (node.parentNode) node.parentNode.removeChild(node);
            forget(node);
          }
          break;
        case 'set_attr': setAttr(node, op[2], op[3]); break;
        case 'remove_attr': node.removeAttribute(op[2]); break;
        case 'set_prop':
          if (op[2] === 'value') {
            if (op[4] < (node.__qnSent || 0)) break;  // newer input is on its way
            if (node.value !== op[3]) node.value = op[3];  // keeps the caret
          } else {
            node[op[2]] = op[3];
          }
          break;
        case 'set_text': node.data = op[2]; break;
        case 'append_text':
          if (op[2] > 0) node.deleteData(0, op[2]);
          node.appendData(op[3]);
          break;
        case 'set_html': node.innerHTML = op[2]; break;
        case 'listen': listen(node, op[1], op[2], op[3]); break;
        case 'unlisten': unlisten(node, op[2]); break;
      }
    }
    followDialogs(opened);
    for (var k = 0; k < reveals.length; k++) {
      if (reveals[k].isConnected) reveal(reveals[k]);
    }
    if (!fontsWarmed && document.styleSheets.length > 0) {
      fontsWarmed = true;
      warmFonts();
    }
  }
  window.qnApply = apply;

  // Capture phase, so a listener that stops propagation cannot let a link
  // navigate the window.
  function onLink(ev) {
    var a = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
    if (!a) return;
    ev.preventDefault();
    if (bridge && (ev.type === 'click' || ev.button === 1)) bridge.link(a.href);
  }
  window.addEventListener('click', onLink, true);
  window.addEventListener('auxclick', onLink, true);

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.ready();
  });
})();
