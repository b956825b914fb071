/* SPDX-License-Identifier: GPL-2.0-or-later */
/* vekbs end to end: its outputs, the purity of --json, --check, and its
 * error exits. */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <picture.h>

namespace
{

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome run(std::vector<std::string> args, const char *stdout_path = nullptr)
{
    args.insert(args.begin(), VEKBS_PATH);
    std::string command;
    for (const std::string &a : args) {
        g_autofree gchar *quoted = g_shell_quote(a.c_str());
        command += std::string(quoted) + " ";
    }
    if (stdout_path != nullptr)
        command = "exec " + command + "> " + stdout_path;
    const gchar *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    Outcome r;
    g_autofree gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, &out, &err, &wait_status, &error));
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    r.out = out != nullptr ? out : "";
    /* Under valgrind its own lines (==PID== ...) come first, the command line
     * among them: only the station's lines are looked at. */
    g_autoptr(GRegex) memcheck =
        g_regex_new("^==[0-9]+==.*\n", G_REGEX_MULTILINE, GRegexMatchFlags(0), nullptr);
    g_autofree gchar *own = g_regex_replace_literal(memcheck, err != nullptr ? err : "", -1, 0, "",
                                                    GRegexMatchFlags(0), nullptr);
    r.err = own != nullptr ? own : "";
    return r;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    g_auto(GStrv) parts = g_strsplit(text.c_str(), "\n", -1);
    for (guint i = 0; parts[i] != nullptr; i++)
        if (*parts[i] != '\0')
            result.emplace_back(parts[i]);
    return result;
}

class Vekbs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        g_autofree gchar *dir = g_dir_make_tmp("vekbs-test-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        g_autoptr(GDir) d = g_dir_open(dir_.c_str(), 0, nullptr);
        for (const gchar *name; d != nullptr && (name = g_dir_read_name(d)) != nullptr;)
            g_remove(path(name).c_str());
        g_rmdir(dir_.c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write(const std::string &name, const std::string &contents) const
    {
        ASSERT_TRUE(g_file_set_contents(path(name).c_str(), contents.data(),
                                        static_cast<gssize>(contents.size()), nullptr));
    }
    /* A recording of three signed frames at 600 bit/s from devices 1, 2 and 3. */
    std::string recording() const
    {
        const std::string base = path("rec");
        std::string command = std::string(VEKGEN_PATH) + " -o " + base +
                              " -f 'at=0.1 rate=600 dev=1 payload=01 freq=-5000'"
                              " -f 'at=0.6 rate=600 dev=2 payload=0203 freq=0'"
                              " -f 'at=1.1 rate=600 dev=3 payload=030405 freq=7000'";
        EXPECT_EQ(system(command.c_str()), 0);
        return base;
    }
    std::string dir_;
};

} // namespace

TEST_F(Vekbs, TheBuiltInScenarioChecksOutWithItsDropsCounted)
{
    const Outcome r = run({"--check", "--fast"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 11u) << r.out;
    for (gsize i = 0; i < 9; i++)
        EXPECT_TRUE(g_str_has_prefix(out[i].c_str(), "FDATA_V1 ")) << out[i];
    /* The forged frame and the black-listed device's frame are each counted once. */
    EXPECT_NE(out[9].find("100 bit/s: 16.93 s of signal, 5 frames, 1 dropped"), std::string::npos)
        << out[9];
    EXPECT_NE(out[10].find("600 bit/s: 16.93 s of signal, 6 frames, 1 dropped"), std::string::npos)
        << out[10];
    EXPECT_NE(r.err.find("every frame delivered as sent (9 frames)"), std::string::npos);
}

/* By default the station runs the channelised receiver on both rates in one
 * pass: two frames at 13 dB Eb/N0, under what the reference demodulator
 * hears, come out once each with their rates, in the order they end (the 600
 * bit/s frame starts later and ends first: one pass), counted per rate, and
 * --check holds. The reference station, asked for, hears neither. */
TEST_F(Vekbs, TheDefaultStationHearsBothRatesInOnePass)
{
    /* Noise at 30 dB: Eb/N0 = power - 30 + 10 log10(192000 / rate). */
    const std::string base = path("weak");
    const std::string command = std::string(VEKGEN_PATH) + " -o " + base +
                                " -f 'at=0.2 rate=100 dev=0x100 payload=01 freq=-20000 power=10'"
                                " -f 'at=0.5 rate=600 dev=0x600 payload=06 freq=15000 power=18'";
    ASSERT_EQ(system(command.c_str()), 0);
    Outcome r = run({"--fast", "--json", "--check", base});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    const struct {
        gint64 device, rate;
    } expected[] = {{0x600, 600}, {0x100, 100}};
    for (gsize i = 0; i < out.size(); i++) {
        g_autoptr(JsonParser) parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, out[i].c_str(), -1, nullptr)) << out[i];
        JsonObject *o = json_node_get_object(json_parser_get_root(parser));
        EXPECT_EQ(json_object_get_int_member(o, "device_id"), expected[i].device) << out[i];
        EXPECT_EQ(json_object_get_int_member(o, "bit_rate"), expected[i].rate) << out[i];
    }
    for (const char *rate : {"{\"bit_rate\":100,", "{\"bit_rate\":600,"}) {
        const gsize at = r.err.find(rate);
        ASSERT_NE(at, std::string::npos) << rate << " in " << r.err;
        EXPECT_NE(r.err.find("\"frames\":1,\"frames_drop\":0", at), std::string::npos) << r.err;
    }

    r = run({"--fast", "--receiver", "vdem", "--bit-rate", "100", base});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("100 bit/s: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 0 frames"), std::string::npos) << r.out;
}

/* A signed message whose three repetitions each arrive at 4 dB Eb/N0 at 600 bit/s
 * (alone, nine in ten are lost; together about one message in a hundred, and this
 * seed's arrives), and a strong one: the weak one comes out once, marked with the
 * repetitions it was combined from, the strong one's repetitions unmarked. */
TEST_F(Vekbs, JsonMarksAMessageRecoveredByCombining)
{
    const std::string base = path("message");
    const std::string command = std::string(VEKGEN_PATH) + " -o " + base + " --seed 4 --noise 45" +
                                " -m 'at=0.5 rate=600 dev=0x77 seq=9 payload=05 power=24'" +
                                " -m 'at=3 rate=600 dev=0x78 seq=1 payload=06 power=45'";
    ASSERT_EQ(system(command.c_str()), 0);
    const Outcome r = run({"--fast", "--json", base});
    ASSERT_EQ(r.status, 0) << r.err;
    int weak = 0, strong = 0;
    for (const std::string &line : lines(r.out)) {
        g_autoptr(JsonParser) parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) << line;
        JsonObject *o = json_node_get_object(json_parser_get_root(parser));
        if (json_object_get_int_member(o, "device_id") == 0x78) {
            strong++;
            EXPECT_FALSE(json_object_has_member(o, "combined")) << line;
            continue;
        }
        weak++;
        EXPECT_EQ(json_object_get_int_member(o, "device_id"), 0x77) << line;
        EXPECT_EQ(json_object_get_int_member(o, "seq"), 9) << line;
        ASSERT_TRUE(json_object_has_member(o, "combined")) << line;
        JsonArray *used = json_object_get_array_member(o, "combined");
        ASSERT_GE(json_array_get_length(used), 2u) << line;
        EXPECT_EQ(json_object_get_int_member(o, "repetition"), json_array_get_int_element(used, 0))
            << "delivered as its first repetition used: " << line;
    }
    EXPECT_EQ(weak, 1) << r.out;
    EXPECT_EQ(strong, 3) << r.out;
}

TEST_F(Vekbs, JsonModePrintsOnlyJsonObjects)
{
    const Outcome r = run({"--json", "--fast", "--bit-rate", "600"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 5u) << "six frames at 600 bit/s, one forged";
    for (const std::string &line : out) {
        g_autoptr(JsonParser) parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) << line;
        JsonObject *o = json_node_get_object(json_parser_get_root(parser));
        ASSERT_NE(o, nullptr);
        for (const char *member :
             {"time", "bit_rate", "device_id", "seq", "ack", "oob", "repetition", "payload",
              "bytes", "freq_hz", "snr_db", "rssi_db"})
            EXPECT_TRUE(json_object_has_member(o, member)) << member << " in " << line;
        EXPECT_EQ(json_object_get_int_member(o, "bit_rate"), 600);
    }
    /* The first 600 bit/s frame: device 0x10A2, sequence 8, payload 17. */
    EXPECT_NE(out[0].find("\"device_id\":4258"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("\"seq\":8"), std::string::npos);
    EXPECT_NE(out[0].find("\"payload\":\"17\""), std::string::npos);
    EXPECT_NE(r.err.find("\"statistics\""), std::string::npos);
}

TEST_F(Vekbs, ListsAndAuthenticationDecideWhatIsDelivered)
{
    const std::string base = recording();
    write("white", "# devices of this station\n0x2\n3\n");
    Outcome r = run({"--fast", "--check", "--bit-rate", "600", "--whitelist", path("white"), base});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 3u) << r.out;

    /* Larger writes change nothing delivered, nor the time values. */
    write("black", "2\n");
    r = run({"--fast", "--check", "--bit-rate", "600", "--write-multiple", "7", "--blacklist",
             path("black"), base});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 3u);

    /* The channelised receiver delivers the same frames. */
    r = run({"--fast", "--check", "--bit-rate", "600", "--receiver", "vchan", "--blacklist",
             path("black"), base});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 3u);

    /* Forged codes pass only without authentication. */
    const std::string forged = path("forged");
    std::string command = std::string(VEKGEN_PATH) + " --forge -o " + forged +
                          " -f 'at=0.1 rate=600 dev=9 payload=99'";
    ASSERT_EQ(system(command.c_str()), 0);
    r = run({"--fast", "--check", "--bit-rate", "600", forged});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 1u) << "statistics only";
    r = run({"--fast", "--check", "--bit-rate", "600", "--no-auth", forged});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 2u);
}

TEST_F(Vekbs, CheckFailsWhenATruthIsNotDelivered)
{
    const std::string base = recording();
    g_autofree gchar *meta = nullptr;
    ASSERT_TRUE(g_file_get_contents((base + ".sigmf-meta").c_str(), &meta, nullptr, nullptr));
    /* The truth now claims different bytes for the second frame. */
    std::string text = meta;
    const std::string bytes = "\"vekgen:bytes\" : \"";
    const gsize second = text.find(bytes, text.find(bytes) + 1) + bytes.size();
    text[second + 2] = text[second + 2] == '0' ? '1' : '0';
    write("rec.sigmf-meta", text);
    const Outcome r = run({"--fast", "--check", "--bit-rate", "600", base});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("was not delivered"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("delivered a frame that was not sent"), std::string::npos);
}

TEST_F(Vekbs, ReadsRawSamplesWithTheRateGiven)
{
    const std::string base = recording();
    g_autofree gchar *data = nullptr;
    gsize length = 0;
    ASSERT_TRUE(g_file_get_contents((base + ".sigmf-data").c_str(), &data, &length, nullptr));
    write("raw.cs16", std::string(data, length));
    Outcome r = run({"--fast", "--bit-rate", "600", "--sample-rate", "192000", path("raw.cs16")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 4u);

    r = run({"--fast", path("raw.cs16")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("needs --sample-rate"), std::string::npos) << r.err;
    write("odd.cs16", std::string(data, 4001));
    r = run({"--fast", "--sample-rate", "192000", path("odd.cs16")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("4001 bytes are not whole samples of 4 bytes"), std::string::npos)
        << r.err;
}

TEST_F(Vekbs, ErrorsGetOneLineAndTheirExitStatus)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;
    };
    write("bad-list", "0x12\nnot-an-id\n");
    write("empty", "");
    write("typo.conf", "[card]\nfrequncy = 868100000\n");
    write("badlog.conf", "[log]\nsink = journal\n");
    write("badhttp.conf", "[http]\nlisten = 0.0.0.0:http\n");
    const Case cases[] = {
        {{path("missing")}, 1, "missing"},
        {{"--bit-rate", "300"}, 2, "--bit-rate takes 100, 600 or both"},
        {{"--write-multiple", "0"}, 2, "--write-multiple must be a whole number from 1 to 64"},
        {{"--receiver", "fft"}, 2, "--receiver takes vdem or vchan, not 'fft'"},
        {{"--whitelist", path("bad-list")}, 2, "bad-list:2: 'not-an-id' is not a device id"},
        {{"--whitelist", "a", "--blacklist", "b"}, 2, "exclude each other"},
        {{"--blacklist", "/dev/zero"}, 2, "/dev/zero cannot be read: not a file of at most"},
        {{"--bogus"}, 2, "Unknown option"},
        {{"--synth", "1", "4096", "00", "1"}, 2, "sequence number from 0 to 4095"},
        {{"--synth", "1", "1", "000102030405060708", "1"}, 2, "payload of 0 to 8 bytes"},
        {{"a", "b"}, 2, "unexpected argument 'b'"},
        {{"--mqtt", "mqtt://localhost"}, 2, "--mqtt needs --card"},
        {{"--truth", "x"}, 2, "--truth needs --card"},
        {{"--card", "--config", path("empty"), "--receiver", "vdem", "--bit-rate", "both"},
         2,
         "with --receiver vdem a card runs one bit rate at a time"},
        {{"--card", "--config", path("empty"), "--check"}, 2, "needs --truth RECORDING"},
        {{"--card", "--config", path("typo.conf")}, 2, "[card] frequncy: not a key of this group"},
        {{"--card", "--config", path("missing.conf")}, 2, "missing.conf cannot be read"},
        {{"--card", "--config", path("empty"), "--mqtt", "http://x"}, 2, "not a broker address"},
        {{"--card", "--config", path("empty"), "--mqtt", "mqtts://x"}, 2, "needs a CA file"},
        {{"--card", "--config", path("empty"), "--station", "a/b"}, 2, "not a station name"},
        {{"--card", "--config", path("empty"), "--preamp", "3:LNA"}, 2, "--preamp takes ID:MODE"},
        {{"--card=64"}, 2, "card number from 0 to 63"},
        {{"--card", "--config", path("empty"), "x"}, 2, "the operand is a card number"},
        {{"--card", "--config", path("badlog.conf")},
         2,
         "[log] sink: takes stderr, file or rotating"},
        {{"--http", "1.2.3:80"}, 2, "--http takes [ADDRESS:]PORT"},
        {{"--http", "65536"}, 2, "--http takes [ADDRESS:]PORT"},
        {{"--http", "::1:80"}, 2, "--http takes [ADDRESS:]PORT"},
        {{"--card", "--config", path("badhttp.conf")}, 2, "[http] listen: takes [ADDRESS:]PORT"},
        {{"--card", "--config", path("empty"), "--waterfall", "x.png"}, 2, "draws a recording"},
        /* An address of no interface here: refused by the system, a run-time failure. */
        {{"--fast", "--http", "192.0.2.1:0", path("missing")}, 1, "cannot listen on 192.0.2.1:0"},
    };
    for (const Case &c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

/* Each run is a card station that would stop at once for want of --truth:
 * what the key file or the options hold must stop it first, as a usage
 * error naming the key, and a secret never reaches standard error. */
TEST_F(Vekbs, TheKeyFileIsCheckedWholeAndItsSecretsNeverShown)
{
    write("log.conf", "[log]\nlevel = LEVEL_\xff\n");
    write("password.conf", "[mqtt]\npassword = hunter2\xfe\n");
    write("group.conf", "[mqt]\nurl = mqtt://localhost\n");
    write("name.conf", "[station]\nname =\n");
    write("open.conf", "[station]\nname = bs-1\n");
    write("readable.conf", "[mqtt]\nuser = u\npassword = hunter2\n");
    write("malformed.conf", "[mqtt]\npassword hunter2\n");
    write("garbage.pem", "-----BEGIN CERTIFICATE-----\nhunter2\n-----END CERTIFICATE-----\n");
    ASSERT_EQ(g_chmod(path("open.conf").c_str(), 0646), 0);
    ASSERT_EQ(g_chmod(path("readable.conf").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {{"--config", path("log.conf")}, "[log] level: is not UTF-8 text"},
        {{"--config", path("password.conf")}, "[mqtt] password: is not UTF-8 text"},
        {{"--config", path("group.conf")}, "[mqt]: not a group of vekbs.conf"},
        {{"--config", path("name.conf")}, "[station] name: is empty"},
        {{"--config", path("group.conf"), "--station", ""}, "--station is empty"},
        {{"--config", path("open.conf")}, "others may write it"},
        {{"--config", path("malformed.conf")}, "line 2 is not a [group], a key = value"},
        {{"--config", path("readable.conf"), "--mqtt", "mqtt://bob:hunter2@broker:1883"},
         "'mqtt://bob:***@broker:1883': no host name, or a path, user"},
        {{"--config", path("readable.conf"), "--mqtt", "mqtts://broker", "--ca-file",
          path("garbage.pem")},
         "garbage.pem: not a CA file"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--card", "--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    }
    /* A password others can read is said, and the station goes on. */
    const Outcome r = run({"--card", "--check", "--config", path("readable.conf")});
    EXPECT_NE(r.err.find("readable.conf: others may read the broker password"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("needs --truth"), std::string::npos) << r.err;
}

TEST_F(Vekbs, SynthPrintsTheDownlinkFrameAndAFullStdoutFails)
{
    Outcome r = run({"--synth", "0x12AB34", "7", "cafe01", "869525000"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), 57u) << r.out;
    EXPECT_EQ(r.out.substr(0, 26), std::string(22, 'a') + "b227") << "preamble and sync word";
    const Outcome again = run({"--synth", "1223476", "7", "cafe01", "869525000", "--json"});
    EXPECT_NE(again.out.find("\"frame\":\"" + r.out.substr(0, 56) + "\""), std::string::npos)
        << again.out;
    EXPECT_NE(again.out.find("\"freq\":869525000"), std::string::npos);

    r = run({"--synth", "1", "1", "-", "1"}, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
}

/* The picture of a recording: a ring in the column of each frame delivered, a
 * box in the column of each frame sent, and neither where nothing was. */
TEST_F(Vekbs, WaterfallMarksTheFramesHeardAndSent)
{
    const std::string png = path("band.png");
    const Outcome r = run({"--fast", "--json", "--waterfall", png, recording()});
    ASSERT_EQ(r.status, 0) << r.err;
    cairo_surface_t *image = cairo_image_surface_create_from_png(png.c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    const guint8 *data = cairo_image_surface_get_data(image);
    const gint stride = cairo_image_surface_get_stride(image);
    const gint height = cairo_image_surface_get_height(image);
    const waterfall::Layout layout;
    auto in_column = [&](gdouble hz, guint32 rgb) {
        const gint x0 = static_cast<gint>(layout.x(hz)) - 8;
        for (gint y = layout.kTop; y < height - layout.kBottom; y++)
            for (gint x = x0; x <= x0 + 16; x++)
                if ((reinterpret_cast<const guint32 *>(data + y * stride)[x] & 0xffffff) == rgb)
                    return true;
        return false;
    };
    const std::vector<std::string> frames = lines(r.out);
    ASSERT_EQ(frames.size(), 3u);
    for (const std::string &f : frames) {
        g_autoptr(JsonParser) parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, f.c_str(), -1, nullptr));
        const gdouble hz = json_object_get_double_member(
            json_node_get_object(json_parser_get_root(parser)), "freq_hz");
        EXPECT_TRUE(in_column(hz, waterfall::kHeardRgb)) << f;
        EXPECT_TRUE(in_column(hz, waterfall::kSentRgb)) << f;
    }
    EXPECT_FALSE(in_column(-60000, waterfall::kHeardRgb));
    EXPECT_FALSE(in_column(-60000, waterfall::kSentRgb));
    cairo_surface_destroy(image);
}

/* "vekbs | head -1": the reader closed the pipe, which ends the output and the
 * run, with no error and status 0 (no SIGPIPE). */
TEST_F(Vekbs, AClosedPipeEndsTheRunWithoutAnError)
{
    const gchar *argv[] = {VEKBS_PATH, "--fast", "--json", nullptr};
    GPid pid = 0;
    gint out = -1, err = -1;
    ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(argv), nullptr,
                                         G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                         &out, &err, nullptr));
    char first = 0;
    EXPECT_EQ(read(out, &first, 1), 1);
    close(out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    g_spawn_close_pid(pid);
    std::string errors;
    char chunk[4096];
    for (ssize_t n; (n = read(err, chunk, sizeof(chunk))) > 0;)
        errors.append(chunk, static_cast<gsize>(n));
    close(err);
    EXPECT_EQ(first, '{');
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
    EXPECT_EQ(errors.find("cannot write"), std::string::npos) << errors;
}
