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
  var all = Promise.all.bind(Promise);
  // Calls without byte arrays go as script messages: the web view's fastest round trip. The
  // origin is read here, before any script of the page runs.
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.mervoBridge;
  var postMessage = handler ? handler.postMessage.bind(handler) : null;
  var pageOrigin = String(location.origin);
  // A longer JSON text goes faster as a request body.
  var MESSAGE_JSON_LIMIT = 65536;
  // Byte arrays larger than this travel in parts of this size ahead of their call: the web
  // view hands many small bodies over several times faster than one large body.
  var PART_BYTES = 1024 * 1024;
  var uploads = 0;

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
      var name = encodeURIComponent(String(command));
      if (!parts.length && postMessage && jsonText.length <= MESSAGE_JSON_LIMIT) {
        postMessage(bridgeKey + '\n' + pageOrigin + '\n' + name + '\n' + jsonText).then(
          function (reply) {
            var text = String(reply);
            if (text.charAt(0) === '1') resolve(JSON.parse(text.substring(1)));
            else reject(text.substring(1));
          },
          function (error) {
            reject('The desktop shell did not answer: ' + error);
          });
        return;
      }
      var url = 'mervo-ipc://localhost/' + name;
      // The shell's refusal of a request, when it refused one.
      var refusal = null;
      var send = function (query, body) {
        // Objects without a prototype: no getter a page puts on Object.prototype sees them.
        var headers = createObject(null);
        headers['Content-Type'] = 'text/plain;mervo-bridge=' + bridgeKey;
        var init = createObject(null);
        init.method = 'POST';
        init.body = body;
        init.headers = headers;
        return nativeFetch(url + query, init).then(function (response) {
          return response.text().then(function (text) {
            if (!response.ok) {
              refusal = text;
              throw refusal;
            }
            return text;
          });
        });
      };
      var finish = function (promise) {
        promise.then(function (text) {
          resolve(JSON.parse(text));
        }, function (error) {
          reject(refusal !== null ? refusal : 'The desktop shell did not answer: ' + error);
        });
      };
      var bytes = null;
      if (parts.length === 1) {
        bytes = parts[0];
      } else if (parts.length) {
        // One contiguous buffer: the web view hands a Blob body to the shell badly.
        bytes = new Uint8Array(offset);
        var at = 0;
        parts.forEach(function (part) {
          bytes.set(part, at);
          at += part.byteLength;
        });
      }
      var json = new TextEncoder().encode(jsonText);
      if (bytes && bytes.byteLength > PART_BYTES) {
        // The bytes first, part by part with two parts on their way at a time, then the call
        // with its JSON alone.
        var id = (++uploads).toString(36) + '-' + Math.floor(Math.random() * 1e12).toString(36);
        var next = 0;
        var lane = function () {
          if (next >= bytes.byteLength) return null;
          var at = next;
          next += PART_BYTES;
          return send('?part=' + id + '&at=' + at, bytes.subarray(at, at + PART_BYTES)).then(lane);
        };
        finish(all([lane(), lane()]).then(function () {
          return send('?parts=' + id + '&args=' + json.byteLength, json);
        }));
        return;
      }
      if (bytes && parts.length === 1 && jsonText.length <= 8192) {
        // One byte array: it is the whole body, the arguments travel in the URL.
        finish(send('?json=' + encodeURIComponent(jsonText), bytes));
        return;
      }
      var body = json;
      if (bytes) {
        body = new Uint8Array(json.byteLength + bytes.byteLength);
        body.set(json, 0);
        body.set(bytes, json.byteLength);
      }
      finish(send('?args=' + json.byteLength, body));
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
