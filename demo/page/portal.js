// The interactive portal page: a form per method, the reply beside its request, a conversation
// log, and the demo certificate that the portal issues for the store and file methods.
'use strict';

const Demo = (() => {
    const state = {
        memberNo: document.getElementById('member-no').value,
        password: document.getElementById('demo-password').value,
        certificate: null, // { b64pfx, serial, certHash, commonName } from the portal
        lastPath: '', // the latest file path a reply carried
    };
    const forms = [];

    function element(tag, attributes = {}, ...children) {
        const made = document.createElement(tag);
        Object.entries(attributes).forEach(([name, value]) => {
            if (name === 'text') {
                made.textContent = value;
            } else {
                made.setAttribute(name, value);
            }
        });
        children.forEach((child) => made.append(child));
        return made;
    }

    function pretty(value) {
        return value === null ? '(no reply)' : JSON.stringify(Redact(value), null, 2);
    }

    function defaultOf(key) {
        return typeof key.value === 'function' ? key.value(state) : key.value;
    }

    // The request a form describes; optional keys left empty stay out of it.
    function requestOf(definition, inputs) {
        const request = { method: definition.method };
        definition.keys.forEach((key, index) => {
            const text = inputs[index].value;
            if (key.kind !== 'optional' || text !== '') {
                request[key.name] = text;
            }
        });
        return request;
    }

    function methodForm(definition) {
        const inputs = definition.keys.map((key) =>
            element('input', { name: key.name, type: key.kind === 'secret' ? 'password' : 'text' }));
        const requestView = element('pre', { class: 'request' });
        const replyView = element('pre', { class: 'reply', text: '—' });
        const send = element('button', { type: 'button', text: 'Send' });
        const fields = definition.keys.map((key, index) => element('label', {},
            element('span', { text: key.name + (key.kind === 'optional' ? ' (optional)' : '') }),
            inputs[index],
            key.note ? element('small', { text: key.note }) : ''));

        const showRequest = () => { requestView.textContent = pretty(requestOf(definition, inputs)); };
        inputs.forEach((input) => input.addEventListener('input', showRequest));
        send.addEventListener('click', async () => {
            replyView.className = 'reply waiting';
            replyView.textContent = 'waiting…';
            try {
                const reply = await Bridge.send(requestOf(definition, inputs),
                    { expectsReply: !definition.noReply });
                replyView.className = `reply ${reply && reply.errorCode && reply.errorCode !== '0' ? 'failed' : 'ok'}`;
                replyView.textContent = pretty(reply);
            } catch (error) {
                replyView.className = 'reply failed';
                replyView.textContent = error.message;
            }
        });

        const card = element('article', { class: 'method', id: `method-${definition.method}` },
            element('h3', { text: definition.method }),
            definition.note ? element('p', { class: 'muted', text: definition.note }) : '',
            element('div', { class: 'fields' }, ...fields, send),
            element('div', { class: 'exchange' },
                element('div', {}, element('h4', { text: 'request' }), requestView),
                element('div', {}, element('h4', { text: 'reply' }), replyView)));
        forms.push({ definition, inputs, showRequest });
        return card;
    }

    function refillForms() {
        forms.forEach(({ definition, inputs, showRequest }) => {
            definition.keys.forEach((key, index) => { inputs[index].value = defaultOf(key); });
            showRequest();
        });
    }

    function renderGroups() {
        const container = document.getElementById('groups');
        const nav = document.getElementById('group-nav');
        MethodGroups.forEach((group, index) => {
            nav.append(element('a', { href: `#group-${index}`, text: group.title }));
            container.append(element('section', { class: 'group', id: `group-${index}` },
                element('h2', { text: group.title }),
                element('p', { class: 'muted', text: group.about }),
                element('div', { class: 'methods' }, ...group.methods.map(methodForm))));
        });
        refillForms();
    }

    function followPaths(reply) {
        const path = reply && (reply.userPath || reply.userPfxPath);
        if (!path) {
            return;
        }
        state.lastPath = path;
        forms.forEach(({ definition, inputs, showRequest }) => {
            definition.keys.forEach((key, index) => {
                if (key.followsReplies) {
                    inputs[index].value = path;
                    showRequest();
                }
            });
        });
    }

    function logTraffic(direction, message) {
        const time = new Date().toLocaleTimeString();
        const entry = element('li', { class: direction },
            element('span', { class: 'when', text: `${time} ${direction === 'request' ? 'page → client' : 'client → page'}` }),
            element('code', { text: JSON.stringify(Redact(message)) }));
        const log = document.getElementById('conversation');
        log.append(entry);
        log.scrollTop = log.scrollHeight; // the log scrolls, not the page
    }

    function showEntryCheck() {
        const entry = window.VELKA_ENTRY;
        const line = document.getElementById('entry-check');
        if (!entry) {
            line.textContent = 'Opened without the client\'s entry query.';
            return;
        }
        const good = entry.identifyNoMatches && entry.businessNoMatches;
        line.className = `entry ${good ? 'ok' : 'failed'}`;
        line.textContent = good
            ? `Entry check passed: the client's IdentifyNo for VerifyNo ${entry.verifyNo} matches hash key ${entry.hashKeyNo}.`
            : `Entry check FAILED: business number ${entry.businessNoMatches ? 'matches' : 'differs'}, IdentifyNo ${entry.identifyNoMatches ? 'matches' : 'does not match'}.`;
        if (entry.updateOffered) {
            line.textContent += ' The portal offers a newer signed client build.';
        }
        if (!Bridge.available) {
            line.textContent += ' (window.chrome.webview is missing: this is not the client.)';
        }
    }

    async function postJson(path, body) {
        const response = await fetch(path, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify(body),
        });
        const answer = await response.json();
        if (!response.ok) {
            throw new Error(answer.error || `${path} answered ${response.status}`);
        }
        return answer;
    }

    // The portal issues a fresh member certificate (demo root, member CA, user) as a .pfx.
    async function issueCertificate() {
        state.certificate = await postJson('/demo/certificates',
            { memberNo: state.memberNo, password: state.password });
        document.getElementById('certificate-status').textContent =
            `Issued "${state.certificate.commonName}", serial ${state.certificate.serial}.`;
        refillForms();
        return state.certificate;
    }

    function watchSettings() {
        const memberNo = document.getElementById('member-no');
        const password = document.getElementById('demo-password');
        memberNo.addEventListener('change', () => { state.memberNo = memberNo.value; refillForms(); });
        password.addEventListener('change', () => { state.password = password.value; refillForms(); });
        document.getElementById('issue-certificate').addEventListener('click', () => {
            issueCertificate().catch((error) => {
                document.getElementById('certificate-status').textContent = error.message;
            });
        });
        document.getElementById('clear-log').addEventListener('click', () => {
            document.getElementById('conversation').replaceChildren();
        });
    }

    showEntryCheck();
    renderGroups();
    watchSettings();
    Bridge.onTraffic(logTraffic);
    Bridge.onTraffic((direction, message) => direction === 'reply' && followPaths(message));

    return { state, postJson, issueCertificate };
})();
