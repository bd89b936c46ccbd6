#include "core/configuration.h"
#include "core/updateengine.h"
#include "core/updateinidata.h"
#include "net/httpaccessmanager.h"
#include "support/mirrorsini.h"
#include "support/testfiles.h"
#include "support/testhttpserver.h"
#include "support/testrelease.h"
#include "support/testsigning.h"
#include "support/tinyproxy.h"
#include "support/treesnapshot.h"
#include "support/udptestpeer.h"
#include "ui/banner.h"
#include "update/storagecheck.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {
bool touch(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

QStringList messagesOf(const QSignalSpy& spy)
{
    QStringList lines;
    for (const QList<QVariant>& args : spy)
        lines << args.at(0).toString();
    return lines;
}

// A release unlike the installed one in every way an update can differ: a kept file, a
// changed one, new ones plain and gzip, an obsolete one in "delete", the special file
// "update", and names that are not URL syntax.
void makeReleases(TestRelease& installed, TestRelease& next)
{
    installed.files = {{"keep.txt", "same"},
                       {"lib/change.so", "old library"},
                       {"obsolete.dat", "bye"},
                       {"update", "old updater"}};
    next.files = {{"keep.txt", "same"},
                  {"lib/change.so", QByteArray(300000, 'n')},
                  {"data/big.bin", QByteArray(200000, 'b') + "tail"},
                  {"update", "new updater"},
                  {"C#.dll", "sharp"},
                  {"what?.txt", "query"},
                  {"100%41.txt", "percent"},
                  {QString::fromUtf8("dir with space/\xc3\xa9t\xc3\xa9.txt"), "summer"}};
    next.gzipped << QStringLiteral("data/big.bin") << QStringLiteral("lib/change.so");
    next.deleted << QStringLiteral("obsolete.dat");
}
}

class tst_UpdateEngine : public QObject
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
    void wholeUpdateInstallsTheRelease_data();
    void wholeUpdateInstallsTheRelease();
    void cancelledUpdateResumesWithoutRefetching();
    void failureTellsItsKind_data();
    void failureTellsItsKind();
    void sessionRecordDecidesReuse_data();
    void sessionRecordDecidesReuse();
    void bannerQuery_data();
    void bannerQuery();
    void bannerImageIsHeldToItsLimit_data();
    void bannerImageIsHeldToItsLimit();

private:
    // Serves mirrorRoot from `count` test mirrors and lists them in mirrors.ini.
    void startMirrors(int count);
    // Initializes and starts the engine; true once updateFinished, false on updateCanceled.
    bool runUpdate(UpdateEngine& engine, QSignalSpy& messages);
    Configuration* makeConfiguration(int version);

    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<QTemporaryDir> sandbox; // the system's temporary directory and the mirrors
    QList<TestHttpServer*> mirrors;
    std::unique_ptr<Configuration> configuration;
    QString mirrorRoot;
};

void tst_UpdateEngine::init()
{
    root = std::make_unique<QTemporaryDir>();
    sandbox = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid() && sandbox->isValid());
    Configuration::setAppRootPath(root->path());
    // Session directories go here, not into the machine's /tmp.
    QVERIFY(QDir(sandbox->path()).mkpath(QStringLiteral("tmp")));
    qputenv("TMPDIR", sandbox->filePath(QStringLiteral("tmp")).toUtf8());
    mirrorRoot = sandbox->filePath(QStringLiteral("mirror"));
}

void tst_UpdateEngine::cleanup()
{
    qDeleteAll(mirrors);
    mirrors.clear();
    configuration.reset();
    qunsetenv("TMPDIR");
    qunsetenv("QUORVEL_UPDATE_SERVER_ADDRESS");
    Configuration::setAppRootPath(QString());
    root.reset();
    sandbox.reset();
}

void tst_UpdateEngine::startMirrors(int count)
{
    for (int i = 0; i < count; ++i) {
        auto* server = new TestHttpServer;
        QVERIFY(server->listen());
        server->setRootDirectory(mirrorRoot);
        mirrors << server;
    }
    QVERIFY(writeMirrorsIni(root->filePath(QStringLiteral("mirrors.ini")), mirrors));
}

Configuration* tst_UpdateEngine::makeConfiguration(int version)
{
    configuration = std::make_unique<Configuration>();
    configuration->clientType = QStringLiteral("client_test");
    configuration->clientVersion = version;
    return configuration.get();
}

bool tst_UpdateEngine::runUpdate(UpdateEngine& engine, QSignalSpy& messages)
{
    QSignalSpy finished(&engine, &UpdateEngine::updateFinished);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    if (!engine.initialize() || !engine.startUpdate())
        return false;
    if (!QTest::qWaitFor([&] { return finished.count() + canceled.count() > 0; }, 30000))
        qWarning() << "update did not end:" << messagesOf(messages);
    if (finished.isEmpty())
        qWarning() << "update failed:" << messagesOf(messages);
    return finished.count() == 1 && canceled.isEmpty();
}

void tst_UpdateEngine::wholeUpdateInstallsTheRelease_data()
{
    QTest::addColumn<QString>("proxyKind");
    QTest::newRow("direct") << "";
    QTest::newRow("through a real HTTP proxy") << "tinyproxy";
    QTest::newRow("empty proxy setting ignores the environment's proxy") << "environment";
}

void tst_UpdateEngine::wholeUpdateInstallsTheRelease()
{
    QFETCH(QString, proxyKind);
    TestRelease installed(1, QStringLiteral("client_test"));
    TestRelease next(2, QStringLiteral("client_test"));
    makeReleases(installed, next);
    QVERIFY(installed.install(root->path()));
    QVERIFY(next.publish(mirrorRoot));
    startMirrors(2);

    TinyProxy proxy;
    QSettings settings(Configuration::updateIniPath(), QSettings::IniFormat);
    if (proxyKind == QLatin1String("tinyproxy")) {
        if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty())
            QSKIP("tinyproxy is not installed (scripts/setup.sh installs it)");
        QVERIFY(proxy.start(sandbox->path()));
        settings.setValue(QStringLiteral("update/proxy"), QStringLiteral("http://127.0.0.1:%1").arg(proxy.port));
    } else if (proxyKind == QLatin1String("environment")) {
        // A proxy that accepts nothing: any request sent to it fails.
        settings.setValue(QStringLiteral("update/proxy"), QString());
        qputenv("http_proxy", "http://127.0.0.1:9");
        QNetworkProxyFactory::setUseSystemConfiguration(true);
    }
    settings.sync();

    UpdateEngine engine(*makeConfiguration(2), nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QSignalSpy progress(&engine, &UpdateEngine::downloadProgress);
    // Once everything is installed the downloaded copies are of no use: they are gone before
    // the obsolete files are deleted; the product ini stays for the final clean-up.
    QStringList leftForCleanup;
    connect(&engine, &UpdateEngine::message, this, [&](const QString& text) {
        if (text != QLatin1String("Starting deleting files"))
            return;
        QDirIterator it(configuration->tempDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            leftForCleanup << QDir(configuration->tempDir).relativeFilePath(it.next());
        leftForCleanup.sort();
    });
    const bool ok = runUpdate(engine, messages);
    qunsetenv("http_proxy");
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QVERIFY(ok);

    // The release, plus the settings and the special file's old copy, which goes at the next start.
    QTemporaryDir expected;
    QVERIFY(next.install(expected.path()));
    for (const QString& kept : {QStringLiteral("update.ini"), QStringLiteral("mirrors.ini")})
        QVERIFY(QFile::copy(root->filePath(kept), expected.filePath(kept)));
    QVERIFY(writeTestFile(expected.filePath(QStringLiteral("_old_update")), installed.files.value("update")));
    QCOMPARE(snapshotContents(root->path()), snapshotContents(expected.path()));

    QCOMPARE(leftForCleanup, (QStringList{QStringLiteral("client_test.ini"), QStringLiteral("client_test.ini.sig")}));
    QVERIFY(!QFileInfo::exists(configuration->tempDir));
    QVERIFY(!UpdateIniData::get(nullptr, nullptr, nullptr));
    QVERIFY(!readTestFile(Configuration::updateIniPath()).contains("[current]"));
    QVERIFY(messagesOf(messages).contains(QStringLiteral("Update successfully finished")));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last(), (QList<QVariant>{0ULL, 0ULL, 0ULL, false}));
    if (proxyKind == QLatin1String("tinyproxy")) {
        int served = 0;
        for (TestHttpServer* server : mirrors)
            served += server->totalRequests();
        QCOMPARE(proxy.forwarded(), served);
    }
}

void tst_UpdateEngine::cancelledUpdateResumesWithoutRefetching()
{
    TestRelease next(2, QStringLiteral("client_test"));
    next.files = {{"a.bin", QByteArray(5000, 'a')}, {"b.bin", QByteArray(5000, 'b')}, {"z.bin", QByteArray(9000, 'z')}};
    QVERIFY(next.publish(mirrorRoot));
    QVERIFY(writeTestFile(root->filePath(QStringLiteral("a.bin")), "installed a"));
    startMirrors(1); // one slot: the files come one after the other, z last
    TestHttpServer& mirror = *mirrors.first();
    mirror.setBehaviour(QStringLiteral("/2/files/z.bin"), TestHttpServer::Behaviour::stallAfter(100));
    const QStringList before = snapshotTree(root->path());

    UpdateEngine engine(*makeConfiguration(2), nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QSignalSpy canceled(&engine, &UpdateEngine::updateCanceled);
    QVERIFY(engine.initialize());
    QVERIFY(engine.startUpdate());
    QTRY_COMPARE_WITH_TIMEOUT(mirror.requestCount(QStringLiteral("/2/files/z.bin")), 1, 10000);
    engine.cancelUpdate();
    QTRY_COMPARE(canceled.count(), 1);
    QVERIFY(messagesOf(messages).contains(QStringLiteral("User aborted update")));
    QCOMPARE(engine.outcome(), ExitCancelled);

    // Nothing installed, the session kept for the next start. mirrors.ini and update.ini were
    // there before; only the record was added to update.ini.
    const QString session = configuration->tempDir;
    QVERIFY(QFileInfo(session).isDir());
    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, nullptr));
    QCOMPARE(version, 2);
    QStringList now = snapshotTree(root->path());
    now.removeIf([](const QString& line) { return line.startsWith(QLatin1String("update.ini ")); });
    QStringList then = before;
    then.removeIf([](const QString& line) { return line.startsWith(QLatin1String("update.ini ")); });
    QCOMPARE(now, then);

    engine.reset();
    mirror.clearBehaviours();
    mirror.clearRequestLog();
    messages.clear();
    QVERIFY(runUpdate(engine, messages));
    QCOMPARE(engine.outcome(), ExitSuccess);
    QVERIFY(messagesOf(messages).contains(QStringLiteral("Previous update session for v. 2 found")));
    QCOMPARE(configuration->tempDir, session);
    // The ini, its signature, a and b were there and verified: only z is fetched again.
    QCOMPARE(mirror.requestLog(), QStringList{QStringLiteral("/2/files/z.bin")});
    QCOMPARE(readTestFile(root->filePath(QStringLiteral("z.bin"))), next.files.value("z.bin"));
}

void tst_UpdateEngine::failureTellsItsKind_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("outcome");
    QTest::newRow("product ini signed with another key") << "other key" << int(ExitUntrusted);
    QTest::newRow("no room for the update") << "small disk" << int(ExitStorage);
    QTest::newRow("mirror without the files") << "404" << int(ExitDownload);
}

void tst_UpdateEngine::failureTellsItsKind()
{
    QFETCH(QString, fault);
    QFETCH(int, outcome);
    TestRelease next(2, QStringLiteral("client_test"));
    next.files = {{"a.bin", QByteArray(5000, 'a')}};
    QVERIFY(next.publish(mirrorRoot));
    const QString ini = mirrorRoot + QStringLiteral("/2/client_test.ini");
    if (fault == QLatin1String("other key"))
        QVERIFY(writeTestFile(ini + QStringLiteral(".sig"), signWithNewKey(readTestFile(ini))));
    else if (fault == QLatin1String("404"))
        QVERIFY(QFile::remove(mirrorRoot + QStringLiteral("/2/files/a.bin")));
    StorageCheck::setAvailableBytesOverride(fault == QLatin1String("small disk") ? 1000 : -1);
    const auto restore = qScopeGuard([] { StorageCheck::setAvailableBytesOverride(-1); });
    startMirrors(1);

    UpdateEngine engine(*makeConfiguration(2), nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(!runUpdate(engine, messages));
    QCOMPARE(int(engine.outcome()), outcome);
}

void tst_UpdateEngine::sessionRecordDecidesReuse_data()
{
    QTest::addColumn<QString>("recordedVersion");
    QTest::addColumn<QString>("dirKind");
    QTest::addColumn<QString>("outcome"); // reuse, remove or ignore

    QTest::newRow("same version reuses") << "2" << "session" << "reuse";
    QTest::newRow("other version removes") << "1" << "session" << "remove";
    QTest::newRow("version not a number") << "two" << "session" << "ignore";
    QTest::newRow("directory gone") << "1" << "missing" << "ignore";
    // A record that users can edit never makes the updater empty a folder it did not make.
    QTest::newRow("outside the temporary directory") << "1" << "outside" << "ignore";
    QTest::newRow("not a session name") << "1" << "named" << "ignore";
    QTest::newRow("symbolic link to a folder") << "1" << "link" << "ignore";
    QTest::newRow("open to the group") << "1" << "groupwritable" << "ignore";
}

void tst_UpdateEngine::sessionRecordDecidesReuse()
{
    QFETCH(QString, recordedVersion);
    QFETCH(QString, dirKind);
    QFETCH(QString, outcome);

    const QString tmp = QDir::tempPath();
    QString dir = tmp + QStringLiteral("/quorvel_temp_7");
    QString marker; // a file that must survive unless the directory is the record's to remove
    if (dirKind == QLatin1String("outside"))
        dir = root->filePath(QStringLiteral("quorvel_temp_7"));
    else if (dirKind == QLatin1String("named"))
        dir = tmp + QStringLiteral("/Documents");
    if (dirKind == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(sandbox->filePath(QStringLiteral("precious"))));
        marker = sandbox->filePath(QStringLiteral("precious/file"));
        QVERIFY(QFile::link(sandbox->filePath(QStringLiteral("precious")), dir));
    } else if (dirKind != QLatin1String("missing")) {
        QVERIFY(QDir().mkpath(dir));
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                       | (dirKind == QLatin1String("groupwritable")
                                              ? QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                              : QFileDevice::Permissions()));
        marker = dir + QStringLiteral("/sub/file");
    }
    if (!marker.isEmpty())
        QVERIFY(writeTestFile(marker, "keep"));
    QVERIFY(writeTestFile(Configuration::updateIniPath(),
                          "[current]\nversion=" + recordedVersion.toUtf8() + "\ndir=" + dir.toUtf8()
                              + "\ntype=client_test\n"));
    startMirrors(1);

    UpdateEngine engine(*makeConfiguration(2), nullptr);
    QSignalSpy messages(&engine, &UpdateEngine::message);
    QVERIFY(engine.initialize());
    QCOMPARE(engine.getState(), UpdateEngine::Initialized);
    const QStringList log = messagesOf(messages);

    QCOMPARE(log.contains(QStringLiteral("Previous update session for v. 2 found")), outcome == "reuse");
    QCOMPARE(log.contains(QStringLiteral("Cleanup previous session (v. 1, %1) files...").arg(dir)),
             outcome == "remove");
    QCOMPARE(log.contains(QStringLiteral("Ok")), outcome == "remove");
    QCOMPARE(configuration->tempDir == dir, outcome == "reuse");
    QCOMPARE(QFileInfo::exists(dir) || QFileInfo(dir).isSymLink(), outcome != "remove" && dirKind != "missing");
    if (!marker.isEmpty())
        QCOMPARE(QFileInfo::exists(marker), outcome != "remove");
    // Whatever was there, the record now names this preparation.
    QString recordedDir;
    int version = 0;
    QVERIFY(UpdateIniData::get(&version, nullptr, &recordedDir));
    QCOMPARE(version, 2);
    QCOMPARE(recordedDir, configuration->tempDir);
}

void tst_UpdateEngine::bannerQuery_data()
{
    QTest::addColumn<QList<std::optional<QByteArray>>>("replies");
    QTest::addColumn<bool>("spoof");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QStringList>("found");

    const QByteArray twoFields("http://img.invalid/b.png,http://click.invalid/");
    const QStringList parts{QStringLiteral("http://img.invalid/b.png"), QStringLiteral("http://click.invalid/")};
    QTest::newRow("two fields") << QList<std::optional<QByteArray>>{twoFields} << false << 1 << parts;
    QTest::newRow("a third, empty field") << QList<std::optional<QByteArray>>{twoFields + ","} << false << 1
                                          << QStringList();
    QTest::newRow("silence: one more request, then none")
        << QList<std::optional<QByteArray>>{std::nullopt, std::nullopt} << false << 2 << QStringList();
    QTest::newRow("answer to the second request") << QList<std::optional<QByteArray>>{std::nullopt, twoFields}
                                                  << false << 2 << parts;
    // A stranger's reply neither ends the wait nor chooses the banner.
    QTest::newRow("spoofed reply from another address")
        << QList<std::optional<QByteArray>>{std::nullopt, twoFields} << true << 2 << parts;
}

void tst_UpdateEngine::bannerQuery()
{
    QFETCH(QList<std::optional<QByteArray>>, replies);
    QFETCH(bool, spoof);
    QFETCH(int, requests);
    QFETCH(QStringList, found);

    UdpTestPeer server(replies);
    const quint16 port = server.startAndWaitForPort();
    QVERIFY(port);
    qputenv("QUORVEL_UPDATE_SERVER_ADDRESS", QByteArray("127.0.0.1:1:") + QByteArray::number(port));
    constexpr int Interval = 300;
    Banner banner(nullptr);
    banner.setRetryInterval(Interval);
    QSignalSpy spy(&banner, &Banner::bannerFound);
    banner.run();
    QTRY_COMPARE(server.requests().size(), 1);
    if (spoof) {
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        const quint16 bannerPort = banner.findChild<QUdpSocket*>()->localPort();
        QVERIFY(stranger.writeDatagram("http://evil.invalid/x.png,http://evil.invalid/", QHostAddress::LocalHost,
                                       bannerPort) > 0);
    }
    // Long enough for both intervals to pass and any retry to arrive.
    QTest::qWait(Interval * 3);
    QCOMPARE(server.requests().size(), requests);
    for (const QByteArray& request : server.requests())
        QCOMPARE(request, QByteArray("\x01\x01", 2));
    QCOMPARE(spy.count(), found.isEmpty() ? 0 : 1);
    if (!found.isEmpty())
        QCOMPARE((QStringList{spy.at(0).at(0).toString(), spy.at(0).at(1).toString()}), found);
}

void tst_UpdateEngine::bannerImageIsHeldToItsLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("announced");
    QTest::addColumn<bool>("shown");
    QTest::newRow("270000 announced") << 270000 << true << true;
    QTest::newRow("270001 announced") << 270001 << true << false;
    QTest::newRow("270000 unannounced") << 270000 << false << true;
    QTest::newRow("270001 unannounced") << 270001 << false << false;
    QTest::newRow("2 MB unannounced") << 2000000 << false << false;
}

void tst_UpdateEngine::bannerImageIsHeldToItsLimit()
{
    QFETCH(int, size);
    QFETCH(bool, announced);
    QFETCH(bool, shown);

    TestHttpServer images;
    QVERIFY(images.listen());
    images.setFile(QStringLiteral("/banner.png"), QByteArray(size, 'i'));
    if (!announced)
        images.setBehaviour(QStringLiteral("/banner.png"), TestHttpServer::Behaviour::noLength());
    UdpTestPeer server({(images.baseUrl() + QStringLiteral("/banner.png,http://click.invalid/")).toUtf8()});
    const quint16 port = server.startAndWaitForPort();
    QVERIFY(port);
    qputenv("QUORVEL_UPDATE_SERVER_ADDRESS", QByteArray("127.0.0.1:1:") + QByteArray::number(port));

    UpdateEngine engine(*makeConfiguration(2), nullptr);
    QSignalSpy found(&engine, &UpdateEngine::bannerFound);
    QSignalSpy replies(engine.getNetworkManager(), &QNetworkAccessManager::finished);
    engine.getBanner();
    QVERIFY(replies.wait(10000));
    QCoreApplication::processEvents();
    QCOMPARE(found.count(), shown ? 1 : 0);
    if (shown) {
        QCOMPARE(found.at(0).at(0).toByteArray().size(), size);
        QCOMPARE(found.at(0).at(1).toString(), QStringLiteral("http://click.invalid/"));
    }
}

void tst_UpdateEngine::setsProxyFromUpdateIni_data()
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

void tst_UpdateEngine::setsProxyFromUpdateIni()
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

void tst_UpdateEngine::reportsInvalidProxyOnceListened_data()
{
    QTest::addColumn<QString>("proxy");
    QTest::newRow("not a URL") << "http://[::1";
    QTest::newRow("no host") << "proxy.invalid:8080";
}

void tst_UpdateEngine::reportsInvalidProxyOnceListened()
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

void tst_UpdateEngine::startsIdleAndRelaysConfigurationMessages()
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

void tst_UpdateEngine::removeOldFilesDeletesOnlyLeftovers()
{
    QDir dir(root->path());
    QVERIFY(dir.mkdir(QStringLiteral("sub")));
    for (const QString& name : Configuration::getSpecialFileNames()) {
        QVERIFY(touch(dir.filePath(QStringLiteral("_old_") + name)));
        QVERIFY(touch(dir.filePath(name)));
    }
    // A leftover whose file is missing is the only copy left.
    QVERIFY(dir.remove(QStringLiteral("update")));
    const QStringList kept{QStringLiteral("_old_other"), QStringLiteral("_OLD_update"),
                           QStringLiteral("sub/_old_update"), QStringLiteral("_old_update")};
    for (const QString& name : kept)
        QVERIFY(touch(dir.filePath(name)));

    UpdateEngine::removeOldFiles(root->path());
    UpdateEngine::removeOldFiles(root->path() + QStringLiteral("/missing")); // ignored

    for (const QString& name : Configuration::getSpecialFileNames()) {
        if (name == QLatin1String("update"))
            continue;
        QVERIFY2(!dir.exists(QStringLiteral("_old_") + name), qPrintable(name));
        QVERIFY2(dir.exists(name), qPrintable(name));
    }
    for (const QString& name : kept)
        QVERIFY2(dir.exists(name), qPrintable(name));
}

void tst_UpdateEngine::cleanupDirectoryEmptiesRecursivelyButKeepsLinks()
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

QTEST_GUILESS_MAIN(tst_UpdateEngine)
#include "tst_updateengine.moc"
