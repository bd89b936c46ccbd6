#include "core/configuration.h"
#include "core/updateengine.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}
}

class TestUpdateEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void setsProxyFromUpdateIni_data();
    void setsProxyFromUpdateIni();
    void reportsInvalidProxyOnceListened_data();
    void reportsInvalidProxyOnceListened();
    void startsIdleAndRelaysConfigurationMessages();
    void removeOldFilesDeletesOnlyLeftovers();
    void cleanupDirectoryEmptiesRecursivelyButKeepsLinks();

private:
    std::unique_ptr<QTemporaryDir> root;
};

void TestUpdateEngine::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    Configuration::setAppRootPath(root->path());
}

void TestUpdateEngine::cleanup()
{
    Configuration::setAppRootPath(QString());
    root.reset();
}

void TestUpdateEngine::setsProxyFromUpdateIni_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("empty: no proxy at all") << "" << int(QNetworkProxy::NoProxy) << "" << 0;
    QTest::newRow("host without port") << "http://proxy.invalid" << int(QNetworkProxy::HttpProxy) << "proxy.invalid"
                                       << 3128;
    QTest::newRow("host and port") << "http://proxy.invalid:8080" << int(QNetworkProxy::HttpProxy) << "proxy.invalid"
                                   << 8080;
    QTest::newRow("credentials ignored") << "http://joe:secret@proxy.invalid:81" << int(QNetworkProxy::HttpProxy)
                                         << "proxy.invalid" << 81;
}

void TestUpdateEngine::setsProxyFromUpdateIni()
{
    QFETCH(QString, proxy);
    QSettings settings(Configuration::updateIniPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("update/proxy"), proxy);
    settings.setValue(QStringLiteral("update/streams"), 4);
    settings.sync();

    Configuration configuration;
    UpdateEngine engine(configuration, nullptr);
    QSignalSpy errorSpy(&engine, &UpdateEngine::error);
    QCOMPARE(configuration.proxyUrl, proxy);
    QCOMPARE(configuration.downloadStreams, 4);

    auto* manager = engine.findChild<QNetworkAccessManager*>();
    QVERIFY(manager);
    QCOMPARE(manager->redirectPolicy(), QNetworkRequest::ManualRedirectPolicy);
    const QNetworkProxy applied = manager->proxy();
    QTEST(int(applied.type()), "type");
    QTEST(applied.hostName(), "host");
    QTEST(int(applied.port()), "port");
    QVERIFY(applied.user().isEmpty());
    QVERIFY(applied.password().isEmpty());
    QCoreApplication::processEvents();
    QCOMPARE(errorSpy.count(), 0);
}

void TestUpdateEngine::reportsInvalidProxyOnceListened_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::newRow("not a URL") << "http://[::1";
    QTest::newRow("no host") << "proxy.invalid:8080";
}

void TestUpdateEngine::reportsInvalidProxyOnceListened()
{
    QFETCH(QString, proxy);
    QSettings settings(Configuration::updateIniPath(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("update/proxy"), proxy);
    settings.sync();

    Configuration configuration;
    UpdateEngine engine(configuration, nullptr);
    // Connected only after construction, as the window does.
    QSignalSpy errorSpy(&engine, &UpdateEngine::error);
    QSignalSpy fatalSpy(&engine, &UpdateEngine::fatalError);
    QVERIFY(errorSpy.wait(2000));
    QCOMPARE(errorSpy.count(), 1);
    QCOMPARE(errorSpy.at(0).at(0).toString(), QStringLiteral("'%1' is an invalid proxy specification").arg(proxy));
    QCOMPARE(fatalSpy.count(), 0);
    // The manager keeps Qt's default proxy.
    QCOMPARE(engine.findChild<QNetworkAccessManager*>()->proxy().type(), QNetworkProxy::DefaultProxy);
}

void TestUpdateEngine::startsIdleAndRelaysConfigurationMessages()
{
    Configuration configuration;
    UpdateEngine engine(configuration, nullptr);
    QCOMPARE(engine.getState(), UpdateEngine::Idle);
    QVERIFY(!engine.busy());
    engine.cancelUpdate(); // nothing to cancel
    QCOMPARE(engine.getState(), UpdateEngine::Idle);
    QSignalSpy messageSpy(&engine, &UpdateEngine::message);
    Q_EMIT configuration.message(QStringLiteral("relayed"));
    QCOMPARE(messageSpy.count(), 1);
    QCOMPARE(messageSpy.at(0).at(0).toString(), QStringLiteral("relayed"));
}

void TestUpdateEngine::removeOldFilesDeletesOnlyLeftovers()
{
    QDir dir(root->path());
    QVERIFY(dir.mkdir(QStringLiteral("sub")));
    for (const QString& name : Configuration::getSpecialFileNames()) {
        QVERIFY(touch(dir.filePath(QStringLiteral("_old_") + name)));
        QVERIFY(touch(dir.filePath(name)));
    }
    const QStringList kept{QStringLiteral("_old_other"), QStringLiteral("_OLD_update"),
                           QStringLiteral("sub/_old_update")};
    for (const QString& name : kept)
        QVERIFY(touch(dir.filePath(name)));

    UpdateEngine::removeOldFiles(root->path());
    UpdateEngine::removeOldFiles(root->path() + QStringLiteral("/missing")); // ignored

    for (const QString& name : Configuration::getSpecialFileNames()) {
        QVERIFY2(!dir.exists(QStringLiteral("_old_") + name), qPrintable(name));
        QVERIFY2(dir.exists(name), qPrintable(name));
    }
    for (const QString& name : kept)
        QVERIFY2(dir.exists(name), qPrintable(name));
}

void TestUpdateEngine::cleanupDirectoryEmptiesRecursivelyButKeepsLinks()
{
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString target = outside.filePath(QStringLiteral("target"));
    QVERIFY(touch(target));

    QDir dir(root->path());
    QVERIFY(dir.mkpath(QStringLiteral("work/a/b")));
    QVERIFY(dir.mkpath(QStringLiteral("work/.hidden")));
    QVERIFY(dir.mkpath(QStringLiteral("work/linked")));
    QVERIFY(touch(dir.filePath(QStringLiteral("work/top"))));
    QVERIFY(touch(dir.filePath(QStringLiteral("work/.dotfile"))));
    QVERIFY(touch(dir.filePath(QStringLiteral("work/a/b/deep"))));
    QVERIFY(touch(dir.filePath(QStringLiteral("work/.hidden/inside"))));
    QVERIFY(QFile::link(target, dir.filePath(QStringLiteral("work/linked/link"))));
    QVERIFY(QFile::link(outside.path(), dir.filePath(QStringLiteral("work/dirlink"))));

    Configuration configuration;
    UpdateEngine engine(configuration, nullptr);
    engine.cleanupDirectory(dir.filePath(QStringLiteral("work")));

    QDir work(dir.filePath(QStringLiteral("work")));
    QVERIFY(work.exists());
    QCOMPARE(work.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("dirlink"), QStringLiteral("linked")}));
    QVERIFY(QFileInfo(work.filePath(QStringLiteral("linked/link"))).isSymLink());
    // Nothing behind a link is touched.
    QVERIFY(QFileInfo::exists(target));
}

QTEST_GUILESS_MAIN(TestUpdateEngine)
#include "tst_updateengine.moc"
