// The floor of the benchmarks: a plain Qt WebEngine window loading a page, with a WebChannel
// object that echoes every string straight back. Accepts any server certificate: it only ever
// talks to the benchmark's own local server.
//
//   bench_bare_browser <url> [page-api]
//
// With "page-api" the echo sits behind the client's own page API script (window.chrome.webview:
// a write of the request property on the way in, JSON.parse and a MessageEvent on the way out),
// so that the floor pays what the page API costs and the client's own share stands out.
#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QJsonValue>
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

// The client's end of the page API, answering every request with the request itself.
class PageApiEcho : public QObject {
    Q_OBJECT
    Q_PROPERTY(QJsonValue request READ request WRITE setRequest NOTIFY requestChanged)

  public:
    QJsonValue request() const { return {}; }
    void setRequest(const QJsonValue& value) { emit message(value.toString()); }

  signals:
    void message(const QString& json);
    void requestChanged();
};

QString ReadResource(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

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
    const bool pageApi = argc > 2 && QByteArray(argv[2]) == "page-api";
    Echo echo;
    PageApiEcho pageApiEcho;
    QWebChannel channel;
    QString source = ReadResource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (pageApi) {
        channel.registerObject(QStringLiteral("webViewApi"), &pageApiEcho);
        source += QStringLiteral("\n") + ReadResource(QStringLiteral(":/bench/webview-api.js"));
    } else {
        channel.registerObject(QStringLiteral("echo"), &echo);
    }
    page.setWebChannel(&channel);
    QWebEngineScript script;
    script.setSourceCode(source);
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
