// The page side of the shell's command bridge, injected at document start into the top frame.
(function () {
  'use strict';
  if (window.mervoDesktop) return;
  var listeners = new Map();
  // Taken before any script of the page runs, so that a page that replaces them later sees
  // neither the calls nor the key. The key travels in the Content-Type of every call; the
  // shell reads no body of a request without it.
  var bridgeKey = '__MERVO_BRIDGE_KEY__';
  var nativeFetch = window.fetch.bind(window);
  var createObject = Object.create;

  function toBytes(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (value instanceof Uint8Array) return value;
    return null;
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var plain = {};
      var parts = [];
      var offset = 0;
      var source = args === undefined || args === null ? {} : args;
      if (typeof source !== 'object' || Array.isArray(source)) {
        reject('invoke: the arguments must be an object');
        return;
      }
      Object.keys(source).forEach(function (key) {
        var bytes = toBytes(source[key]);
        if (bytes) {
          plain[key] = { $bytes: [offset, bytes.byteLength] };
          parts.push(bytes);
          offset += bytes.byteLength;
        } else {
          plain[key] = source[key];
        }
      });
      var jsonText = JSON.stringify(plain);
      var url = 'mervo-ipc://localhost/' + encodeURIComponent(String(command));
      var body;
      if (parts.length === 1 && jsonText.length <= 8192) {
        // One byte array: it is the whole body, the arguments travel in the URL.
        url += '?json=' + encodeURIComponent(jsonText);
        body = parts[0];
      } else {
        var json = new TextEncoder().encode(jsonText);
        url += '?args=' + json.byteLength;
        body = json;
        if (parts.length) {
          // One contiguous buffer: the web view hands a Blob body to the shell badly.
          body = new Uint8Array(json.byteLength + offset);
          body.set(json, 0);
          var at = json.byteLength;
          parts.forEach(function (part) {
            body.set(part, at);
            at += part.byteLength;
          });
        }
      }
      // Objects without a prototype: no getter a page puts on Object.prototype sees them.
      var headers = createObject(null);
      headers['Content-Type'] = 'text/plain;mervo-bridge=' + bridgeKey;
      var init = createObject(null);
      init.method = 'POST';
      init.body = body;
      init.headers = headers;
      nativeFetch(url, init).then(function (response) {
        return response.text().then(function (text) {
          if (response.ok) {
            resolve(JSON.parse(text));
          } else {
            reject(text);
          }
        });
      }, function (error) {
        reject('The desktop shell did not answer: ' + error);
      });
    });
  }

  function listen(eventName, handler) {
    var name = String(eventName);
    if (!listeners.has(name)) listeners.set(name, new Set());
    var entry = { handler: handler };
    listeners.get(name).add(entry);
    return function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }

  Object.defineProperty(window, '__mervoDesktopEmit', {
    value: function (name, payload) {
      var set = listeners.get(name);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try {
          entry.handler(payload);
        } catch (error) {
          console.error(error);
        }
      });
    },
  });
  Object.defineProperty(window, 'mervoDesktop', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: true,
  });
})();
