// The client's page methods, grouped as the portal uses them, with each method's request keys and
// the defaults a first try needs. A default may be a function of the demo state, so forms pick
// up the issued certificate and the chosen member number.
'use strict';

const DemoDefaults = {
    folder: '[@user]/velkapc-demo/',
    savedFile: (s) => `[@user]/velkapc-demo/${s.memberNo}.pfx`,
    exportFile: (s) => `[@user]/velkapc-demo/${s.memberNo}-export.pfx`,
    filter: (s) => (s.certificate ? `S_SN=${s.certificate.serial}` : 'S_CN=Demo Member'),
};

// kind: 'text' (default), 'secret' (a password), 'optional' (left out of the request when empty).
// followsReplies: the field takes the latest path a reply carried.
const MethodGroups = [
    {
        title: 'Session',
        about: 'Version, identify numbers, deleting a file, logging out and closing.',
        methods: [
            { method: 'GetVersion', keys: [] },
            { method: 'GetIdentifyNo', keys: [{ name: 'memberNo', value: (s) => s.memberNo }] },
            { method: 'GenIdentifyNo', keys: [{ name: 'memberNo', value: (s) => s.memberNo }] },
            {
                method: 'DelData',
                keys: [{
                    name: 'userPfxPath', value: (s) => s.lastPath || '', followsReplies: true,
                    note: 'a full path ("[@user]" is not expanded); follows the last path replied',
                }],
            },
            { method: 'Logout', keys: [], noReply: true, note: 'no reply: the portal is reloaded' },
            { method: 'Close', keys: [], noReply: true, note: 'no reply: the client ends' },
        ],
    },
    {
        title: 'Certificate store',
        about: 'The user\'s certificate store: query, describe, compare, import and export.',
        methods: [
            {
                method: 'QueryIECert',
                keys: [
                    { name: 'certFilter', value: DemoDefaults.filter },
                    { name: 'mima', kind: 'secret', value: (s) => s.password },
                ],
            },
            { method: 'GetIECertInfo', keys: [{ name: 'certFilter', value: DemoDefaults.filter }] },
            {
                method: 'CompareIECert',
                keys: [
                    { name: 'certHash', value: (s) => (s.certificate ? s.certificate.certHash : '') },
                    { name: 'certSerial', value: (s) => (s.certificate ? s.certificate.serial : '') },
                    { name: 'certFilter', value: DemoDefaults.filter },
                    { name: 'mima', kind: 'secret', value: (s) => s.password },
                ],
            },
            {
                method: 'ImportIECertWithPfxFile',
                keys: [
                    { name: 'pfxMima', kind: 'secret', value: (s) => s.password },
                    { name: 'userPath', value: DemoDefaults.exportFile },
                ],
            },
            {
                method: 'ExportCert',
                keys: [
                    { name: 'certFilter', value: DemoDefaults.filter },
                    { name: 'userPath', value: DemoDefaults.exportFile },
                    { name: 'pfxMima', kind: 'secret', value: (s) => s.password },
                ],
            },
        ],
    },
    {
        title: 'Certificate files',
        about: 'One password-protected .pfx file that the client remembers with its password.',
        methods: [
            { method: 'QueryPfxCert', keys: [] },
            {
                method: 'ChangePfxMima',
                keys: [
                    { name: 'oldMima', kind: 'secret', value: (s) => s.password },
                    { name: 'newMima', kind: 'secret', value: (s) => `${s.password}-new` },
                    { name: 'sn', kind: 'optional', value: '' },
                ],
            },
            {
                method: 'ComparePfxCert',
                keys: [
                    { name: 'certHash', value: (s) => (s.certificate ? s.certificate.certHash : '') },
                    { name: 'certSerial', value: (s) => (s.certificate ? s.certificate.serial : '') },
                    { name: 'userPfxPath', value: DemoDefaults.savedFile },
                    { name: 'mima', kind: 'secret', value: (s) => s.password },
                ],
            },
            { method: 'QueryPfxUserPath', keys: [{ name: 'userPath', value: DemoDefaults.savedFile }] },
            { method: 'GetPfxCertInfo', keys: [] },
            { method: 'SetCertMima', keys: [{ name: 'mima', kind: 'secret', value: (s) => s.password }] },
        ],
    },
    {
        title: 'Saving and locations',
        about: 'Saving a certificate from the portal, and the client\'s folder and file choosers.',
        methods: [
            {
                method: 'ImportCertByMode',
                keys: [
                    { name: 'mima', kind: 'secret', value: (s) => s.password },
                    { name: 'userPfx', value: (s) => (s.certificate ? s.certificate.b64pfx : '') },
                    { name: 'mode', value: '3', note: '1 file, 2 store, 3 both' },
                    { name: 'userPath', value: DemoDefaults.folder },
                    { name: 'memberNo', value: (s) => s.memberNo },
                    { name: 'pcDefaultPfxName', kind: 'optional', value: '' },
                ],
            },
            {
                method: 'ExportCertDlg',
                keys: [
                    { name: 'userPath', value: DemoDefaults.folder },
                    { name: 'memberNo', value: (s) => s.memberNo },
                    { name: 'certFilter', value: DemoDefaults.filter },
                    { name: 'pfxMima', kind: 'secret', value: (s) => s.password },
                    { name: 'pcDefaultPfxName', kind: 'optional', value: '' },
                ],
            },
            { method: 'SelectFilePath', keys: [] },
            { method: 'SelectFolderPath', keys: [] },
        ],
    },
];
