/* SPDX-License-Identifier: GPL-2.0-or-later */
/* MQTT on the main loop: libmosquitto without its own thread, its socket
 * watched by GLib, a bounded in-order queue acknowledged message by
 * message, and reconnection with a growing, jittered delay. */
#include "mqtt.h"

#include <cerrno>
#include <cstring>

#include <glib-unix.h>
#include <kvrlog/kvrlog.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vekbs
{
namespace
{

constexpr gsize kWindow = 20;    /* messages with libmosquitto at once */
constexpr int kQos = 1;

void library_init()
{
    static gsize done = 0;
    if (g_once_init_enter(&done)) {
        mosquitto_lib_init();
        g_once_init_leave(&done, 1);
    }
}

} // namespace

std::string redact_url(const std::string &url)
{
    /* scheme://user:password@host...: the password never reaches a message. */
    const gsize start = url.find("://");
    const gsize from = start == std::string::npos ? 0 : start + 3;
    /* The last '@': a password may hold one, or a '/'. */
    const gsize at = url.rfind('@');
    if (at == std::string::npos || at < from)
        return url;
    const gsize colon = url.find(':', from);
    const gsize cut = colon != std::string::npos && colon < at ? colon + 1 : at;
    return url.substr(0, cut) + (cut == at ? "" : "***") + url.substr(at);
}

bool parse_mqtt_url(const std::string &url, MqttConfig &config, GError **error)
{
    const std::string shown = redact_url(url);
    const gchar *text = shown.c_str();
    const bool tls = g_str_has_prefix(text, "mqtts://");
    if (!tls && !g_str_has_prefix(text, "mqtt://")) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "'%s' is not a broker address (mqtt://HOST[:PORT] or mqtts://HOST[:PORT])",
                    text);
        return false;
    }
    std::string rest = url.substr(tls ? 8 : 7);
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    guint64 port = tls ? 8883 : 1883;
    std::string host = rest;
    const gsize colon = rest.rfind(':');
    const bool bracketed = !rest.empty() && rest[0] == '[';
    if (colon != std::string::npos && (!bracketed || rest[colon - 1] == ']')) {
        host = rest.substr(0, colon);
        if (!g_ascii_string_to_unsigned(rest.c_str() + colon + 1, 10, 1, 65535, &port, nullptr)) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "'%s': the port must be a number from 1 to 65535", text);
            return false;
        }
    }
    if (bracketed && host.size() >= 2 && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "'%s': no host name, or a path, user or query the station does not take "
                    "(user and password belong in the configuration file)",
                    text);
        return false;
    }
    config.url = url;
    config.host = host;
    config.port = static_cast<guint16>(port);
    config.tls = tls;
    return true;
}

/* One source for the broker's socket for the whole life of the link: its
 * descriptor and conditions change in place, safe from inside libmosquitto's
 * callbacks. */
struct MqttLink::SocketSource {
    GSource base;
    MqttLink *link;
    gpointer tag;
    int fd;
};

GSourceFuncs MqttLink::socket_funcs_ = {nullptr, nullptr, MqttLink::on_socket, nullptr, nullptr,
                                        nullptr};

MqttLink::MqttLink(const MqttConfig &config, const std::string &station,
                   RequestHandler on_request)
    : config_(config), station_(station), client_id_("vekbs-" + station),
      on_request_(std::move(on_request))
{
    library_init();
    offline_ = "{\"state\":\"offline\",\"station\":\"" + station_ + "\"}";
}

MqttLink::~MqttLink()
{
    for (guint *id : {&tick_, &retry_})
        if (*id != 0)
            g_source_remove(*id);
    if (socket_ != nullptr) {
        g_source_destroy(socket_);
        g_source_unref(socket_);
    }
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
}

std::string MqttLink::topic(const char *leaf) const
{
    return config_.prefix + "/" + station_ + "/" + leaf;
}

void MqttLink::start()
{
    socket_ = g_source_new(&socket_funcs_, sizeof(SocketSource));
    auto *source = reinterpret_cast<SocketSource *>(socket_);
    source->link = this;
    source->tag = nullptr;
    source->fd = -1;
    g_source_attach(socket_, nullptr);
    tick_ = g_timeout_add_seconds(1, on_tick, this);
    connect();
}

void MqttLink::connect()
{
    /* A fresh client each time: what was in flight is sent again from the
     * queue, in order, rather than by libmosquitto's own retry. */
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
    mosq_ = mosquitto_new(client_id_.c_str(), true, this);
    if (mosq_ == nullptr) {
        connection_lost(g_strerror(errno));
        return;
    }
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_log_callback_set(mosq_, on_log);
    tls_error_.clear();
    const std::string status_topic = topic("status");
    int rc = mosquitto_will_set(mosq_, status_topic.c_str(), static_cast<int>(offline_.size()),
                                offline_.data(), kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !config_.user.empty())
        rc = mosquitto_username_pw_set(mosq_, config_.user.c_str(),
                                       config_.password.empty() ? nullptr
                                                                : config_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && config_.tls)
        rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port,
                                     static_cast<int>(config_.keepalive));
    if (rc != MOSQ_ERR_SUCCESS) {
        connection_lost(reason(rc).c_str());
        return;
    }
    update_watch();
}

void MqttLink::update_watch()
{
    auto *source = reinterpret_cast<SocketSource *>(socket_);
    if (source == nullptr)
        return;
    const int fd = mosq_ != nullptr && retry_ == 0 ? mosquitto_socket(mosq_) : -1;
    if (fd != source->fd && source->tag != nullptr) {
        g_source_remove_unix_fd(socket_, source->tag);
        source->tag = nullptr;
    }
    source->fd = fd;
    if (fd < 0)
        return;
    const GIOCondition want = static_cast<GIOCondition>(
        G_IO_IN | G_IO_HUP | G_IO_ERR | (mosquitto_want_write(mosq_) ? G_IO_OUT : 0));
    if (source->tag == nullptr)
        source->tag = g_source_add_unix_fd(socket_, fd, want);
    else
        g_source_modify_unix_fd(socket_, source->tag, want);
}

gboolean MqttLink::on_socket(GSource *gsource, GSourceFunc, gpointer)
{
    auto *source = reinterpret_cast<SocketSource *>(gsource);
    MqttLink *self = source->link;
    if (source->tag == nullptr)
        return G_SOURCE_CONTINUE;
    const GIOCondition condition = g_source_query_unix_fd(gsource, source->tag);
    int rc = MOSQ_ERR_SUCCESS;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))
        rc = mosquitto_loop_read(self->mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && (condition & G_IO_OUT) && self->retry_ == 0)
        rc = mosquitto_loop_write(self->mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        self->connection_lost(self->reason(rc).c_str());
    self->update_watch();
    return G_SOURCE_CONTINUE;
}

gboolean MqttLink::on_tick(gpointer data)
{
    auto *self = static_cast<MqttLink *>(data);
    if (self->mosq_ != nullptr && self->retry_ == 0) {
        const int rc = mosquitto_loop_misc(self->mosq_);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            self->connection_lost(self->reason(rc).c_str());
        else
            self->update_watch();
    }
    return G_SOURCE_CONTINUE;
}

std::string MqttLink::reason(int rc) const
{
    if (rc == MOSQ_ERR_ERRNO)
        return g_strerror(errno);
    /* libmosquitto says only "A TLS error occurred.": say which. */
    if (rc == MOSQ_ERR_TLS && !tls_error_.empty())
        return "TLS: " + tls_error_;
    return mosquitto_strerror(rc);
}

void MqttLink::on_log(struct mosquitto *mosq, void *data, int level, const char *text)
{
    auto *self = static_cast<MqttLink *>(data);
    if (level != MOSQ_LOG_ERR || text == nullptr || !self->tls_error_.empty())
        return;
    /* The certificate check's own verdict is the clearest: an unknown
     * authority, a host name that does not match, an expired certificate. */
    const auto *ssl = static_cast<const SSL *>(mosquitto_ssl_get(mosq));
    const long verdict = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verdict != X509_V_OK) {
        self->tls_error_ = std::string("the broker's certificate is refused: ") +
                           X509_verify_cert_error_string(verdict);
        return;
    }
    /* libmosquitto's own check of the host name, or OpenSSL's last word. */
    std::string said = g_str_has_prefix(text, "Error: ") ? text + 7 : text;
    if (!said.empty() && said.back() == '.')
        said.pop_back();
    self->tls_error_ = said;
}

void MqttLink::connection_lost(const char *why)
{
    if (retry_ != 0)
        return;
    if (connected_ || connections_ == 0)
        KVRLOG_WARN("broker %s: %s; %zu messages queued, trying again", config_.url.c_str(), why,
                    queue_.size());
    connected_ = false;
    for (gsize i = 0; i < in_flight_; i++)
        queue_[i].mid = 0;
    in_flight_ = 0;
    if (finishing_)
        final_mid_ = 0;
    else
        schedule_reconnect();
    update_watch(); /* no socket until the next attempt */
}

void MqttLink::schedule_reconnect()
{
    /* Stations of a fleet that lost the same broker come back spread out. */
    const gdouble delay = backoff_s_ * g_random_double_range(0.75, 1.25);
    retry_ = g_timeout_add(static_cast<guint>(delay * 1000.0), on_retry, this);
    backoff_s_ = MIN(backoff_s_ * 2, MAX(config_.max_backoff, 1u));
}

gboolean MqttLink::on_retry(gpointer data)
{
    auto *self = static_cast<MqttLink *>(data);
    self->retry_ = 0;
    self->connect();
    return G_SOURCE_REMOVE;
}

void MqttLink::on_connect(struct mosquitto *, void *data, int rc)
{
    auto *self = static_cast<MqttLink *>(data);
    if (rc != 0) {
        self->connection_lost(mosquitto_connack_string(rc));
        return;
    }
    self->connected_ = true;
    self->backoff_s_ = 1;
    if (self->connections_++ > 0)
        self->reconnects_++;
    KVRLOG_INFO("broker %s: connected, %zu messages queued", self->config_.url.c_str(),
                self->queue_.size());
    const std::string down = self->topic("down");
    mosquitto_subscribe(self->mosq_, nullptr, down.c_str(), kQos);
    if (!self->status_.empty()) {
        const std::string status_topic = self->topic("status");
        mosquitto_publish(self->mosq_, nullptr, status_topic.c_str(),
                          static_cast<int>(self->status_.size()), self->status_.data(), kQos, true);
    }
    self->send_pending();
}

void MqttLink::on_disconnect(struct mosquitto *, void *data, int rc)
{
    auto *self = static_cast<MqttLink *>(data);
    if (!self->finishing_)
        self->connection_lost(rc == 0                    ? "disconnected"
                              : self->tls_error_.empty() ? "connection lost"
                                                         : ("TLS: " + self->tls_error_).c_str());
    self->connected_ = false;
}

void MqttLink::on_publish(struct mosquitto *, void *data, int mid)
{
    auto *self = static_cast<MqttLink *>(data);
    if (mid == self->final_mid_) {
        self->final_mid_ = 0;
        return;
    }
    for (gsize i = 0; i < self->in_flight_; i++)
        if (self->queue_[i].mid == mid) {
            self->queue_[i].mid = -1;
            break;
        }
    while (self->in_flight_ > 0 && self->queue_.front().mid == -1) {
        self->queue_.pop_front();
        self->in_flight_--;
        self->published_++;
    }
    self->send_pending();
}

void MqttLink::on_message(struct mosquitto *, void *data, const struct mosquitto_message *msg)
{
    auto *self = static_cast<MqttLink *>(data);
    if (msg->topic == nullptr || self->topic("down") != msg->topic)
        return;
    const std::string payload(static_cast<const char *>(msg->payload),
                              static_cast<gsize>(MAX(msg->payloadlen, 0)));
    self->on_request_(payload, g_get_monotonic_time());
}

void MqttLink::send_pending()
{
    const gsize window = MIN(kWindow, static_cast<gsize>(MAX(config_.queue, 1u)));
    while (connected_ && in_flight_ < window && in_flight_ < queue_.size()) {
        Message &m = queue_[in_flight_];
        int mid = 0;
        const int rc =
            mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                              m.payload.data(), kQos, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            connection_lost(reason(rc).c_str());
            return;
        }
        m.mid = mid;
        in_flight_++;
        if (m.origin_us != 0) {
            latency_.add(g_get_monotonic_time() - m.origin_us);
            m.origin_us = 0;
        }
    }
    update_watch();
}

void MqttLink::enqueue(Message message)
{
    if (queue_.size() >= MAX(config_.queue, 1u)) {
        /* The oldest message the broker has not been handed goes. */
        if (in_flight_ < queue_.size()) {
            queue_.erase(queue_.begin() + static_cast<gssize>(in_flight_));
        } else {
            dropped_++;
            return;
        }
        if (dropped_++ == 0)
            KVRLOG_WARN("broker %s: queue full (%u messages), dropping the oldest",
                        config_.url.c_str(), config_.queue);
    }
    queue_.push_back(std::move(message));
    send_pending();
}

void MqttLink::publish_uplink(std::string payload, gint64 origin_us)
{
    enqueue({topic("up"), std::move(payload), origin_us, 0});
}

void MqttLink::publish_result(std::string payload)
{
    enqueue({topic("down/result"), std::move(payload), 0, 0});
}

void MqttLink::publish_status(std::string payload)
{
    status_ = std::move(payload);
    if (!connected_)
        return;
    const std::string status_topic = topic("status");
    mosquitto_publish(mosq_, nullptr, status_topic.c_str(), static_cast<int>(status_.size()),
                      status_.data(), kQos, true);
    update_watch();
}

void MqttLink::finish(const std::function<std::string()> &last_status, guint timeout_ms)
{
    const gint64 deadline = g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
    if (!queue_.empty() && retry_ != 0) {
        /* Away: one more attempt now rather than after the whole back-off. */
        g_source_remove(retry_);
        retry_ = 0;
        backoff_s_ = 1;
        connect();
    }
    while (!queue_.empty() && g_get_monotonic_time() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    if (!queue_.empty())
        KVRLOG_WARN("broker %s: %zu messages not delivered at the stop", config_.url.c_str(),
                    queue_.size());
    finishing_ = true;
    if (!connected_)
        return;
    /* Said by the station itself: the will is for when it cannot. Made only
     * now, so that its counters include the acknowledgements just drained. */
    const std::string status_topic = topic("status");
    const std::string status = last_status();
    if (mosquitto_publish(mosq_, &final_mid_, status_topic.c_str(),
                          static_cast<int>(status.size()), status.data(), kQos,
                          true) == MOSQ_ERR_SUCCESS) {
        update_watch();
        while (connected_ && final_mid_ != 0 && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, TRUE);
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop_write(mosq_, 1);
    connected_ = false;
}

} // namespace vekbs
