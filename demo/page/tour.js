// The guided tour: every method that needs no choice from the user, in the order a portal uses
// them, each reply checked against what it must say. Steps are shown in the page and, when the
// portal started the tour, reported to it so the run command can print them.
'use strict';

const Tour = (() => {
    const state = Demo.state;
    const memory = {}; // what earlier steps learnt: the saved file's path, the client's serial text

    class CheckFailed extends Error {}

    function expect(condition, problem) {
        if (!condition) {
            throw new CheckFailed(problem);
        }
    }

    function expectSuccess(reply) {
        expect(reply.errorCode === '0', `errorCode ${reply.errorCode} "${reply.errorMsg}"`);
        expect(reply.errorMsg === '成功', `errorMsg "${reply.errorMsg}"`);
    }

    const isHex = (text, length) => new RegExp(`^[0-9A-F]{${length}}$`).test(text);
    const sameSerial = (a, b) => a.replace(/^0+/, '').toUpperCase() === b.replace(/^0+/, '').toUpperCase();
    const savedFile = () => DemoDefaults.savedFile(state);
    const exportFile = () => DemoDefaults.exportFile(state);
    const filter = () => DemoDefaults.filter(state);

    async function identifyCheck(reply, hashKeyNo) {
        const check = await Demo.postJson('/demo/identify-check',
            { hashKeyNo, verifyNo: reply.verifyNo, memberNo: state.memberNo, identifyNo: reply.identifyNo });
        expect(check.matches, `the portal computes another IdentifyNo with hash key ${hashKeyNo}`);
        return check;
    }

    // Each step: a name, what it shows, the request (or a portal call) and its checks, which
    // throw CheckFailed with the problem or return what was confirmed.
    const steps = [
        {
            name: 'GetVersion', purpose: 'the client tells its version',
            request: () => ({ method: 'GetVersion' }),
            check: (reply) => {
                expect(/^\d+(\.\d+)+$/.test(reply.version), `version "${reply.version}"`);
                expect(reply.errorCode === undefined, 'GetVersion carries no errorCode');
                const expected = window.VELKA_ENTRY && window.VELKA_ENTRY.clientVersion;
                expect(!expected || reply.version === expected, `version ${reply.version}, the portal expects ${expected}`);
                return `version ${reply.version}`;
            },
        },
        {
            name: 'GetIdentifyNo', purpose: 'identify number with hash key 2, checked by the portal',
            request: () => ({ method: 'GetIdentifyNo', memberNo: state.memberNo }),
            check: async (reply) => {
                expectSuccess(reply);
                expect(reply.hashKeyNo === '2' && reply.raFunc === 'VelkaPFX' && reply.apiVersion === '1.0',
                    'hashKeyNo, raFunc or apiVersion wrong');
                expect(isHex(reply.verifyNo, 32) && isHex(reply.identifyNo, 64), 'malformed numbers');
                const check = await identifyCheck(reply, '2');
                expect(reply.businessNo === check.businessNo, `businessNo ${reply.businessNo}`);
                return 'the portal recomputed the same IdentifyNo';
            },
        },
        {
            name: 'GenIdentifyNo', purpose: 'identify number with hash key 1, checked by the portal',
            request: () => ({ method: 'GenIdentifyNo', memberNo: state.memberNo }),
            check: async (reply) => {
                expectSuccess(reply);
                expect(reply.hashKeyNo === '1' && reply.raFunc === undefined, 'hashKeyNo or raFunc wrong');
                await identifyCheck(reply, '1');
                return 'the portal recomputed the same IdentifyNo';
            },
        },
        {
            name: 'Portal issues a demo certificate', purpose: 'demo root → member CA → user, as a .pfx',
            portal: async () => {
                const certificate = await Demo.issueCertificate();
                return { request: { memberNo: state.memberNo, password: state.password }, reply: certificate };
            },
            check: (reply) => {
                expect(reply.b64pfx.length > 0 && isHex(reply.certHash, 64), 'no certificate');
                return `serial ${reply.serial}`;
            },
        },
        {
            name: 'ImportCertByMode', purpose: 'mode 2: import the certificate into the store',
            request: () => ({ method: 'ImportCertByMode', mima: state.password, userPfx: state.certificate.b64pfx, mode: '2' }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.userPath === '', 'mode 2 writes no file');
                return 'imported';
            },
        },
        {
            name: 'GetIECertInfo', purpose: 'describe the store certificate',
            request: () => ({ method: 'GetIECertInfo', certFilter: filter() }),
            check: (reply) => {
                expectSuccess(reply);
                expect(sameSerial(reply.certInfo.serial, state.certificate.serial), `serial ${reply.certInfo.serial}`);
                expect(reply.certInfo.cn === state.certificate.commonName, `cn ${reply.certInfo.cn}`);
                memory.clientSerial = reply.certInfo.serial;
                return `cn "${reply.certInfo.cn}", valid until ${reply.certInfo.notAfter}`;
            },
        },
        {
            name: 'CompareIECert', purpose: 'the store holds the certificate with the portal\'s hash',
            request: () => ({
                method: 'CompareIECert', certHash: state.certificate.certHash, certSerial: '',
                certFilter: filter(), mima: state.password,
            }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.result === 'true', `result ${reply.result}`);
                return 'hash matches';
            },
        },
        {
            name: 'QueryIECert', purpose: 'export it with its key as Base64 .pfx',
            request: () => ({ method: 'QueryIECert', certFilter: filter(), mima: state.password }),
            check: (reply) => {
                expectSuccess(reply);
                expect(/^[A-Za-z0-9+/]+=*$/.test(reply.b64pfx), 'b64pfx is not Base64');
                return `${reply.b64pfx.length} Base64 characters`;
            },
        },
        {
            name: 'ExportCert', purpose: 'export it to a file',
            request: () => ({ method: 'ExportCert', certFilter: filter(), userPath: exportFile(), pfxMima: state.password }),
            check: (reply) => { expectSuccess(reply); return 'written'; },
        },
        {
            name: 'ImportCertByMode', purpose: 'mode 1: save the .pfx in the default folder',
            request: () => ({
                method: 'ImportCertByMode', mima: state.password, userPfx: state.certificate.b64pfx,
                mode: '1', userPath: DemoDefaults.folder, memberNo: state.memberNo,
            }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.userPath.endsWith(`/velkapc-demo/${state.memberNo}.pfx`), `userPath ${reply.userPath}`);
                expect(!reply.userPath.includes('[@user]') && !reply.userPath.includes('\\'), 'path not expanded');
                memory.savedPath = reply.userPath;
                return `saved as ${reply.userPath}`;
            },
        },
        {
            name: 'QueryPfxCert', purpose: 'read back the file the client remembers',
            request: () => ({ method: 'QueryPfxCert' }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.userPath === memory.savedPath, `userPath ${reply.userPath}`);
                expect(reply.b64pfx.length > 0, 'empty b64pfx');
                return `${reply.b64pfx.length} Base64 characters`;
            },
        },
        {
            name: 'ComparePfxCert', purpose: 'the file holds the certificate with that serial',
            request: () => ({
                method: 'ComparePfxCert', certHash: '', certSerial: memory.clientSerial,
                userPfxPath: memory.savedPath, mima: state.password,
            }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.result === 'true', `result ${reply.result}`);
                expect(reply.userPath === memory.savedPath, `userPath ${reply.userPath}`);
                return 'serial matches';
            },
        },
        {
            name: 'GetPfxCertInfo', purpose: 'describe the remembered file without its password',
            request: () => ({ method: 'GetPfxCertInfo' }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.certInfo.cn === state.certificate.commonName, `cn ${reply.certInfo.cn}`);
                return `cn "${reply.certInfo.cn}"`;
            },
        },
        {
            name: 'ChangePfxMima', purpose: 'give the file a new password',
            request: () => ({ method: 'ChangePfxMima', oldMima: state.password, newMima: `${state.password}-new` }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.userPfxPath === memory.savedPath, `userPfxPath ${reply.userPfxPath}`);
                return 'password changed';
            },
        },
        {
            name: 'GetPfxCertInfo', purpose: 'the client now holds the new password',
            request: () => ({ method: 'GetPfxCertInfo' }),
            check: (reply) => { expectSuccess(reply); return 'still readable'; },
        },
        {
            name: 'SetCertMima', purpose: 'hand the client a password',
            request: () => ({ method: 'SetCertMima', mima: `${state.password}-new` }),
            check: (reply) => { expectSuccess(reply); return 'stored'; },
        },
        {
            name: 'QueryPfxUserPath', purpose: 'read the exported file named by the page',
            request: () => ({ method: 'QueryPfxUserPath', userPath: exportFile() }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.userPath.endsWith(`/velkapc-demo/${state.memberNo}-export.pfx`) &&
                    !reply.userPath.includes('[@user]'), `userPath ${reply.userPath}`);
                memory.exportPath = reply.userPath;
                return `${reply.b64pfx.length} Base64 characters`;
            },
        },
        {
            name: 'ImportIECertWithPfxFile', purpose: 'import the exported file into the store',
            request: () => ({ method: 'ImportIECertWithPfxFile', pfxMima: state.password, userPath: exportFile() }),
            check: (reply) => {
                expectSuccess(reply);
                expect(reply.result === 'true', `result ${reply.result}`);
                return 'imported';
            },
        },
        {
            name: 'DelData', purpose: 'delete the saved file',
            request: () => ({ method: 'DelData', userPfxPath: memory.savedPath }),
            check: (reply) => { expectSuccess(reply); return 'deleted'; },
        },
        {
            name: 'DelData', purpose: 'deleting it again fails as it must',
            request: () => ({ method: 'DelData', userPfxPath: memory.savedPath }),
            check: (reply) => {
                expect(reply.errorCode === '1214002', `errorCode ${reply.errorCode}`);
                return `errorCode 1214002 "${reply.errorMsg}"`;
            },
        },
        {
            name: 'DelData', purpose: 'delete the exported file',
            request: () => ({ method: 'DelData', userPfxPath: memory.exportPath }),
            check: (reply) => { expectSuccess(reply); return 'deleted'; },
        },
    ];

    const list = () => document.getElementById('tour-steps');

    function show(step, passed, detail) {
        const item = document.createElement('li');
        item.className = passed ? 'ok' : 'failed';
        item.textContent = `${passed ? '✔' : '✘'} ${step.name}: ${detail}`;
        item.title = `${step.name} — ${step.purpose}: ${detail}`;
        list().append(item);
    }

    async function report(path, body, reporting) {
        if (reporting) {
            await Demo.postJson(path, body).catch(() => {});
        }
    }

    // Runs one step; a failure is kept with whatever request and reply it got that far.
    async function runStep(step) {
        const outcome = { request: null, reply: null, passed: false, detail: '' };
        try {
            if (step.portal) {
                Object.assign(outcome, await step.portal());
            } else {
                outcome.request = step.request();
                outcome.reply = await Bridge.send(outcome.request);
            }
            outcome.detail = await step.check(outcome.reply);
            outcome.passed = true;
        } catch (error) {
            outcome.detail = error instanceof CheckFailed ? error.message : `${error.name}: ${error.message}`;
        }
        return outcome;
    }

    async function waitUntilMayClose() {
        for (;;) {
            const answer = await fetch('/demo/tour/may-close').then((r) => r.json()).catch(() => ({ close: true }));
            if (answer.close) {
                return;
            }
            await new Promise((resolve) => setTimeout(resolve, 250));
        }
    }

    // reporting: the portal started the tour; it hears every step and the client is closed at
    // the end, once the portal allows it (after the run command's screenshot).
    async function run(reporting) {
        const panel = document.getElementById('tour');
        panel.hidden = false;
        window.scrollTo(0, 0);
        list().replaceChildren();
        const total = steps.length + (reporting ? 1 : 0);
        let failures = 0;
        for (const [index, step] of steps.entries()) {
            const outcome = await runStep(step);
            failures += outcome.passed ? 0 : 1;
            show(step, outcome.passed, outcome.detail);
            await report('/demo/tour/step', {
                number: index + 1, total, name: step.name, purpose: step.purpose,
                request: Redact(outcome.request), reply: Redact(outcome.reply),
                passed: outcome.passed, detail: outcome.detail,
            }, reporting);
        }
        const summary = `${steps.length - failures} of ${steps.length} steps passed.`;
        document.getElementById('tour-summary').textContent = failures === 0
            ? `Every step passed (${summary})` : `${failures} step(s) failed; ${summary}`;
        window.scrollTo(0, 0);
        if (!reporting) {
            return;
        }
        await report('/demo/tour/step', {
            number: total, total, name: 'Close', purpose: 'end the client', request: { method: 'Close' },
            reply: '(none: the client closes; the run command checks that it ends)', passed: true, detail: '',
        }, reporting);
        await report('/demo/tour/finished', {}, reporting);
        await waitUntilMayClose();
        await Bridge.send({ method: 'Close' }, { expectsReply: false });
    }

    document.getElementById('run-tour').addEventListener('click', () => run(false));
    if (window.VELKA_ENTRY && window.VELKA_ENTRY.tour) {
        run(true);
    }
    return { run };
})();
