// The page's side of the client bridge: requests go out as strings through
// window.chrome.webview.postMessage, replies come back as 'message' events carrying the object.
// Replies carry no request number, so each one settles the oldest request of its method.
'use strict';

const Bridge = (() => {
    const pending = [];
    const listeners = [];
    const webview = window.chrome && window.chrome.webview;

    if (webview) {
        webview.addEventListener('message', (event) => {
            const reply = event.data;
            listeners.forEach((listener) => listener('reply', reply));
            const index = pending.findIndex((p) => reply && p.method === reply.method);
            if (index >= 0) {
                const [waiting] = pending.splice(index, 1);
                clearTimeout(waiting.timer);
                waiting.resolve(reply);
            }
        });
    }

    // Sends one request; resolves with its reply, or with null for methods that never answer.
    function send(request, { expectsReply = true, timeoutMs = 30000 } = {}) {
        if (!webview) {
            return Promise.reject(new Error('window.chrome.webview is missing: open this page in the client'));
        }
        listeners.forEach((listener) => listener('request', request));
        return new Promise((resolve, reject) => {
            if (expectsReply) {
                const waiting = { method: request.method, resolve };
                waiting.timer = setTimeout(() => {
                    pending.splice(pending.indexOf(waiting), 1);
                    reject(new Error(`no reply to ${request.method} within ${timeoutMs / 1000} s`));
                }, timeoutMs);
                pending.push(waiting);
            }
            webview.postMessage(JSON.stringify(request));
            if (!expectsReply) {
                resolve(null);
            }
        });
    }

    function onTraffic(listener) {
        listeners.push(listener);
    }

    return { available: Boolean(webview), send, onTraffic };
})();

// What may be shown or reported of a message: passwords masked, file contents shortened.
const Redact = (() => {
    const secretKeys = new Set(['mima', 'oldMima', 'newMima', 'pfxMima', 'password']);

    function value(key, text) {
        if (secretKeys.has(key)) {
            return '•••';
        }
        if (typeof text === 'string' && text.length > 96) {
            return `${text.slice(0, 32)}… (${text.length} characters)`;
        }
        return text;
    }

    return (message) => {
        if (message === null || typeof message !== 'object') {
            return message;
        }
        const shown = {};
        Object.keys(message).sort().forEach((key) => {
            const item = message[key];
            shown[key] = item !== null && typeof item === 'object' ? item : value(key, item);
        });
        return shown;
    };
})();
