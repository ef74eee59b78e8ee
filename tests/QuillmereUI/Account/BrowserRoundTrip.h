#pragma once

#include "QuillmereBackend/BackendToken.h"
#include "QuillmereUI/Account/SignInCallbackRouter.h"
#include "QuillmereUI/Account/UrlOpener.h"
#include "support/LoopbackService.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QUrlQuery>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere::testing {

// The far end of a browser sign-in on the loopback service: the maker's service (start and completion) and
// Apple's sign-in page, which sends the browser back to the application's scheme with the state it was
// given. The completion is accepted only for the state, ticket and verifier that belong together.
class SignInPeer {
public:
    enum class Page { ticket, cancelled };

    static constexpr const char* appleUserID = "apple-user-9";
    static constexpr const char* accountJSON =
        R"({"accountID":"acct-98765432-xyz","email":"zoe@example.com","name":"Zoe"})";

    explicit SignInPeer(LoopbackService& service, Page page = Page::ticket) : page_(page) {
        service.respond("POST", "/v1/auth/apple/start", [this](const LoopbackService::Request& request) {
            const Json body = request.json();
            std::lock_guard lock(mutex_);
            state_ = body.at("state").get<std::string>();
            verifierHash_ = body.at("verifierHash").get<std::string>();
            const std::string address =
                "https://appleid.apple.com/auth/authorize?client_id=com.orvik.quillmere"
                "&response_mode=query&state=" +
                state_ + "&nonce=" + body.at("nonceHash").get<std::string>();
            return LoopbackService::Answer::json(200, Json{{"authorizationURL", address}}.dump());
        });
        service.respond("GET", "/auth/authorize", [this](const LoopbackService::Request& request) {
            const QUrlQuery query(
                QString::fromStdString(request.target.substr(request.target.find('?') + 1)));
            const std::string state = query.queryItemValue("state").toStdString();
            std::lock_guard lock(mutex_);
            ticket_ = BackendToken::random();
            LoopbackService::Answer redirect;
            redirect.status = 302;
            redirect.headers = {
                {"Location", "com.orvik.quillmere.auth://callback?state=" + state +
                                 (page_ == Page::ticket ? "&ticket=" + ticket_ : "&error=cancelled")}};
            return redirect;
        });
        service.respond("POST", "/v1/auth/apple/complete", [this](const LoopbackService::Request& request) {
            const Json body = request.json();
            std::lock_guard lock(mutex_);
            const bool belongs =
                body.at("state") == state_ && body.at("ticket") == ticket_ &&
                BackendToken::sha256Base64URL(body.at("verifier").get<std::string>()) == verifierHash_;
            if (!belongs) {
                return LoopbackService::Answer::json(400, R"({"error":"mismatch"})");
            }
            return LoopbackService::Answer::json(200, std::string(R"({"account":)") + accountJSON +
                                                          R"(,"appleUserID":")" + appleUserID + "\"}");
        });
    }

    // What the sign-in made up and the page handed out, to look for in log lines.
    std::vector<std::string> secrets() const {
        std::lock_guard lock(mutex_);
        return {state_, ticket_, verifierHash_};
    }

private:
    const Page page_;
    mutable std::mutex mutex_;
    std::string state_;
    std::string verifierHash_;
    std::string ticket_;
};

// The running application's instance server, as far as a forwarded sign-in callback goes: one JSON line
// {"url": "..."} per connection, answered "ok", the URL handed to the router.
class InstanceServer {
public:
    InstanceServer(SignInCallbackRouter& router, const QString& name) {
        QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this, &router] {
            while (QLocalSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, &router] {
                    if (!socket->canReadLine()) {
                        return;
                    }
                    const QJsonObject line = QJsonDocument::fromJson(socket->readLine()).object();
                    router.route(line.value("url").toString());
                    socket->write("ok\n");
                    socket->disconnectFromServer();
                });
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        server_.listen(name);
    }
    QString fullName() const { return server_.fullServerName(); }

private:
    QLocalServer server_;
};

// A browser without a window: it opens the sign-in page on the loopback service instead of Apple's host,
// does not follow its redirect, and hands the address it was sent to back to the application the way a
// second start would, over a local socket to the instance server. It can first hand back a stray callback,
// open nothing, or fail to start. What it has under way (the page's request, the sockets of its callbacks)
// ends with it: nothing that answers later reaches a browser that is gone.
class LoopbackBrowser final : public UrlOpener {
public:
    enum class Behaviour { followPage, strayOnly, fail };

    LoopbackBrowser(std::uint16_t port, QString serverName, Behaviour behaviour = Behaviour::followPage)
        : port_(port), serverName_(std::move(serverName)), behaviour_(behaviour) {
        network_.setProxy(QNetworkProxy::NoProxy);
        network_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }

    bool open(const QUrl& url) override {
        opened.push_back(url);
        if (behaviour_ == Behaviour::fail) {
            return false;
        }
        if (behaviour_ == Behaviour::strayOnly) {
            forward("com.orvik.quillmere.auth://callback?state=" +
                    QString::fromStdString(BackendToken::random()) +
                    "&ticket=" + QString::fromStdString(BackendToken::random()));
            return true;
        }
        QUrl page = url;
        page.setScheme("http");
        page.setHost("127.0.0.1");
        page.setPort(port_);
        QNetworkReply* reply = network_.get(QNetworkRequest(page));
        QObject::connect(reply, &QNetworkReply::finished, &context_, [this, reply] {
            reply->deleteLater();
            forward(QString::fromUtf8(reply->rawHeader("Location")));
        });
        return true;
    }

    // Every address it was asked to open.
    std::vector<QUrl> opened;
    // Every callback it handed back, and whether the instance server answered "ok".
    std::vector<QString> forwarded;
    int acknowledged = 0;

private:
    void forward(const QString& callback) {
        forwarded.push_back(callback);
        auto* socket = new QLocalSocket(&context_);
        QObject::connect(socket, &QLocalSocket::connected, socket, [socket, callback] {
            const QJsonObject line{{"url", callback}};
            socket->write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
        });
        QObject::connect(socket, &QLocalSocket::readyRead, &context_, [this, socket] {
            if (socket->readAll().startsWith("ok")) {
                ++acknowledged;
            }
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        socket->connectToServer(serverName_);
    }

    std::uint16_t port_;
    QString serverName_;
    Behaviour behaviour_;
    QNetworkAccessManager network_;
    // The receiver of every signal that reaches this browser and the owner of its callbacks' sockets.
    // Declared last, it goes first: its connections end before anything they use, and then its sockets close.
    QObject context_;
};

} // namespace quillmere::testing
