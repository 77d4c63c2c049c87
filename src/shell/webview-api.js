// The page API the portal was written for: window.chrome.webview with postMessage,
// addEventListener('message', ...) and removeEventListener. Messages travel over Qt WebChannel;
// qwebchannel.js is prepended to this script by the client (WebViewApiScript); the channel
// object webViewApi is the client's end (WebViewApi), and a request is a write of its request
// property.
(function () {
    'use strict';
    if (window.chrome && window.chrome.webview) {
        return;
    }
    const webview = new EventTarget();
    const waiting = [];
    let client = null;

    // Only strings are requests; anything else is announced as null and dropped by the client.
    // A request is a write of the client's request property, which the channel does not answer.
    function send(value) {
        client.request = typeof value === 'string' ? value : null;
    }

    Object.defineProperty(webview, 'postMessage', {
        value: function (value) {
            if (client) {
                send(value);
            } else {
                waiting.push(value);
            }
        },
    });

    if (!window.chrome) {
        window.chrome = {};
    }
    Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });

    new QWebChannel(qt.webChannelTransport, function (channel) {
        client = channel.objects.webViewApi;
        client.message.connect(function (json) {
            webview.dispatchEvent(new MessageEvent('message', { data: JSON.parse(json) }));
        });
        waiting.splice(0).forEach(send);
    });
})();
