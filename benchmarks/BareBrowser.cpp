// The floor of the benchmarks: a plain Qt WebEngine window loading a page, with a WebChannel
// object that echoes every string straight back. Accepts any server certificate: it only ever
// talks to the benchmark's own local server.
#include <QApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

class Echo : public QObject {
    Q_OBJECT

  public:
    Q_INVOKABLE void postMessage(const QString& text) { emit message(text); }

  signals:
    void message(const QString& text);
};

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    if (argc < 2) {
        return 2;
    }
    QWebEngineProfile profile;
    QWebEnginePage page(&profile);
    QObject::connect(&page, &QWebEnginePage::certificateError,
                     [](const QWebEngineCertificateError& error) {
                         QWebEngineCertificateError copy = error;
                         copy.acceptCertificate();
                     });
    Echo echo;
    QWebChannel channel;
    channel.registerObject(QStringLiteral("echo"), &echo);
    page.setWebChannel(&channel);
    QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channelScript.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setSourceCode(QString::fromUtf8(channelScript.readAll()));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    page.scripts().insert(script);

    QWebEngineView view;
    view.setPage(&page);
    view.resize(460, 680);
    view.show();
    page.load(QUrl(QString::fromLocal8Bit(argv[1])));
    return application.exec();
}

#include "BareBrowser.moc"
