/* SPDX-License-Identifier: GPL-2.0-or-later */
/* MQTT on the main loop: libmosquitto without its own thread, its socket
 * watched by GLib, a bounded in-order queue acknowledged message by
 * message, and reconnection with a growing, jittered delay. */
#include "mqtt.h"

#include "handover.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <gio/gio.h>
#include <glib-unix.h>
#include <kvrlog/kvrlog.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <mqtt_protocol.h>

namespace vekbs
{
namespace
{

constexpr gsize kWindow = 20; /* messages with libmosquitto at once */
constexpr int kQos = 1;
/* Requests somewhat above the station's bound still reach it, to be refused
 * with a result; far larger ones the broker keeps for itself. */
constexpr gsize kPacketSlack = 64 * 1024;

/* Unique to this station and this process: a second station, or a restart,
 * never takes over the session of another. */
std::string make_client_id(const std::string &station)
{
    g_autofree gchar *id = g_strdup_printf("vekbs-%s-%d-%08x", station.c_str(),
                                           static_cast<int>(getpid()), g_random_int());
    return id;
}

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

GSourceFuncs MqttLink::socket_funcs_ = {nullptr, nullptr, MqttLink::on_socket,
                                        nullptr, nullptr, nullptr};

/* A connection started on a worker thread: libmosquitto sends the MQTT 5
 * properties of a CONNECT only from its blocking connect. The client is the
 * attempt's until it is handed back on the main loop; a link that goes away
 * meanwhile leaves it to the attempt. */
struct MqttLink::Attempt {
    MqttLink *link = nullptr;
    struct mosquitto *mosq = nullptr;
    std::string host;
    int port = 0, keepalive = 0;
    guint32 session_expiry_s = 0, max_packet_bytes = 0;
    int rc = MOSQ_ERR_SUCCESS;
    int saved_errno = 0;
    Handover handover;
};

MqttLink::MqttLink(const MqttConfig &config, const std::string &station, guint session_expiry_s,
                   gsize max_request_bytes, RequestHandler on_request)
    : config_(config), station_(station), client_id_(make_client_id(station)),
      session_expiry_s_(session_expiry_s),
      max_packet_bytes_(static_cast<guint32>(MIN(max_request_bytes + kPacketSlack, G_MAXINT32))),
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
    if (attempt_ != nullptr)
        attempt_->link = nullptr; /* its thread still uses the client */
    else if (mosq_ != nullptr)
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
    if (attempt_ != nullptr)
        return; /* one attempt at a time: it holds the client */
    /* A fresh client each time: what was in flight is sent again from the
     * queue, in order, rather than by libmosquitto's own retry. The session,
     * kept by the broker under the client id, outlives it. */
    if (mosq_ != nullptr)
        mosquitto_destroy(mosq_);
    mosq_ = mosquitto_new(client_id_.c_str(), false, this);
    if (mosq_ == nullptr) {
        connection_lost(g_strerror(errno));
        return;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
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
    if (rc != MOSQ_ERR_SUCCESS) {
        connection_lost(reason(rc).c_str());
        return;
    }
    attempt_ = new Attempt;
    attempt_->link = this;
    attempt_->mosq = mosq_;
    attempt_->host = config_.host;
    attempt_->port = config_.port;
    attempt_->keepalive = static_cast<int>(config_.keepalive);
    attempt_->session_expiry_s = session_expiry_s_;
    attempt_->max_packet_bytes = max_packet_bytes_;
    update_watch(); /* no socket while the attempt runs */
    run_handed_over(attempt_->handover, attempt_, connect_in_thread, on_connected, attempt_);
}

void MqttLink::connect_in_thread(GTask *task, gpointer, gpointer data, GCancellable *)
{
    auto *attempt = static_cast<Attempt *>(data);
    attempt->handover.take();
    mosquitto_property *properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                          attempt->session_expiry_s);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                          attempt->max_packet_bytes);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_bind_v5(attempt->mosq, attempt->host.c_str(), attempt->port,
                                       attempt->keepalive, nullptr, properties);
    attempt->saved_errno = errno;
    attempt->rc = rc;
    mosquitto_property_free_all(&properties);
    attempt->handover.give();
    g_task_return_boolean(task, TRUE);
}

void MqttLink::on_connected(GObject *, GAsyncResult *, gpointer data)
{
    std::unique_ptr<Attempt> attempt(static_cast<Attempt *>(data));
    attempt->handover.take();
    MqttLink *self = attempt->link;
    if (self == nullptr) {
        mosquitto_destroy(attempt->mosq);
        return;
    }
    self->attempt_ = nullptr;
    if (attempt->rc != MOSQ_ERR_SUCCESS) {
        errno = attempt->saved_errno;
        self->connection_lost(self->reason(attempt->rc).c_str());
        return;
    }
    self->update_watch();
}

void MqttLink::update_watch()
{
    auto *source = reinterpret_cast<SocketSource *>(socket_);
    if (source == nullptr)
        return;
    const int fd =
        mosq_ != nullptr && retry_ == 0 && attempt_ == nullptr ? mosquitto_socket(mosq_) : -1;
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
    if (self->mosq_ != nullptr && self->retry_ == 0 && self->attempt_ == nullptr) {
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
    if (connected_)
        lost_us_ = g_get_monotonic_time();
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

void MqttLink::on_connect(struct mosquitto *, void *data, int rc, int flags,
                          const mosquitto_property *)
{
    auto *self = static_cast<MqttLink *>(data);
    if (rc != 0) {
        self->connection_lost(mosquitto_reason_string(rc));
        return;
    }
    self->connected_ = true;
    /* Two clients with one id would take the session from each other in
     * turn: after a takeover the waits keep growing. */
    if (!self->taken_over_)
        self->backoff_s_ = 1;
    self->taken_over_ = false;
    if (self->connections_++ > 0)
        self->reconnects_++;
    const bool resumed = (flags & 1) != 0;
    KVRLOG_INFO("broker %s: connected as %s (%s session), %zu messages queued",
                self->config_.url.c_str(), self->client_id_.c_str(), resumed ? "resumed" : "new",
                self->queue_.size());
    const gint64 now = g_get_monotonic_time();
    if (resumed && self->lost_us_ != 0) {
        /* The broker delivers what it kept for the session first: those
         * requests may have waited since the link was lost. */
        self->catch_up_until_us_ = now + (now - self->lost_us_);
    } else {
        /* Retained requests are never sent to the station: stale by nature,
         * and a bad one would be met at every start. */
        const std::string down = self->topic("down");
        mosquitto_subscribe_v5(self->mosq_, nullptr, down.c_str(), kQos,
                               MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
    }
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
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
        self->takeovers_++;
        self->taken_over_ = true;
        KVRLOG_ERROR("broker %s: another client connected with this station's client id %s and "
                     "took its session (and the requests waiting in it); connecting again. "
                     "The broker's access control should keep other clients off this id and "
                     "the station's topics",
                     self->config_.url.c_str(), self->client_id_.c_str());
    }
    if (!self->finishing_)
        self->connection_lost(rc == 0                            ? "disconnected"
                              : rc == MQTT_RC_SESSION_TAKEN_OVER ? "session taken over"
                              : self->tls_error_.empty()         ? "connection lost"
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
    const std::string_view payload(static_cast<const char *>(msg->payload),
                                   static_cast<gsize>(MAX(msg->payloadlen, 0)));
    const gint64 now = g_get_monotonic_time();
    self->on_request_(payload, now < self->catch_up_until_us_ ? self->lost_us_ : now, msg->retain);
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
    const gsize bound = MAX(config_.queue, 1u);
    if (queue_.size() < bound && full_said_) {
        /* Said again at the next time it fills up. */
        KVRLOG_WARN("broker %s: the queue has room again (%" G_GUINT64_FORMAT
                    " messages dropped while it was full)",
                    config_.url.c_str(), dropped_while_full_);
        full_said_ = false;
        dropped_while_full_ = 0;
    }
    if (queue_.size() >= bound) {
        if (!full_said_)
            KVRLOG_WARN("broker %s: queue full (%u messages), dropping the oldest",
                        config_.url.c_str(), config_.queue);
        full_said_ = true;
        dropped_++;
        dropped_while_full_++;
        /* The oldest message the broker has not been handed goes. */
        if (in_flight_ >= queue_.size())
            return;
        queue_.erase(queue_.begin() + static_cast<gssize>(in_flight_));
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
    while ((!queue_.empty() || attempt_ != nullptr) && g_get_monotonic_time() < deadline)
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
    if (mosquitto_publish(mosq_, &final_mid_, status_topic.c_str(), static_cast<int>(status.size()),
                          status.data(), kQos, true) == MOSQ_ERR_SUCCESS) {
        update_watch();
        while (connected_ && final_mid_ != 0 && g_get_monotonic_time() < deadline)
            g_main_context_iteration(nullptr, TRUE);
    }
    /* The session ends with the station: nothing waits for a client id that
     * no process will use again. */
    mosquitto_property *properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
    mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, properties);
    mosquitto_property_free_all(&properties);
    mosquitto_loop_write(mosq_, 1);
    connected_ = false;
}

} // namespace vekbs
