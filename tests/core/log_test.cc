// Proves both logs byte for byte, in the files that they end up in.
#include "core/log.h"

#include <arpa/inet.h>

#include "tests/support/engine_fixture.h"

namespace {

constexpr std::time_t billion = 1'000'000'000;  // Sunday 9 September 2001, 01:46:40 UTC

class Logs : public testing::Test {
  protected:
    Logs() {
        setenv("TZ", "UTC", 1);
        tzset();
        current_time = billion;
        ctx_.error_log = std::fopen(error_path_.c_str(), "ae");
        access_ = std::fopen(access_path_.c_str(), "ae");
        c_.ctx = &ctx_;
        c_.birth_time = billion;
        c_.peer = address_of("192.0.2.7");
        c_.peer_length = sizeof(sockaddr_in);
        c_.request.text = "POST /agent/x HTTP/1.1";
        c_.request.method = method_post;
        c_.reply.status = 403;
        c_.request.role = "agent";
        c_.local.total = 12345678901;
    }
    ~Logs() override {
        std::fclose(ctx_.error_log);
        std::fclose(access_);
    }

    // The access line of the connection, the empty text when none was written.
    std::string access_line() {
        const std::string before = read_whole_file(access_path_);
        log_access(access_, &c_);
        return read_whole_file(access_path_).substr(before.size());
    }
    std::string error_lines() { return read_whole_file(error_path_); }

    temporary_folder folder_;
    std::filesystem::path error_path_ = folder_.write("error.log", "");
    std::filesystem::path access_path_ = folder_.write("access.log", "");
    shttpd_ctx ctx_;
    conn c_;
    std::FILE* access_ = nullptr;
};

TEST_F(Logs, ErrorLineNamesTimeClientAndRequest) {
    testing::internal::CaptureStderr();
    errno = ENOTTY;
    elog(elog_info, &c_, "lost %d of %s", 3, "four");
    EXPECT_EQ(errno, ENOTTY);
    elog(0, &c_, "not for the file");
    ctx_.inetd_mode = 1;
    c_.request.text.clear();
    c_.peer.ss_family = AF_UNIX;
    elog(elog_info, &c_, "to the file only");
    elog(elog_info, nullptr, "to the console only");
    const conn bare;
    elog(elog_info, &bare, "bare");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lost 3 of four\nnot for the file\nto the console only\nbare\n");
    EXPECT_EQ(error_lines(),
              "[Sun Sep 09 01:46:40 2001] [error] [client 192.0.2.7] \"POST /agent/x HTTP/1.1\" "
              "lost 3 of four\n"
              "[Sun Sep 09 01:46:40 2001] [error] [client -] \"-\" to the file only\n");
}

TEST_F(Logs, LongLinesAreCutAndEndInALineFeed) {
    ctx_.inetd_mode = 1;
    elog(elog_info, &c_, "%s", std::string(40000, 'x').c_str());
    EXPECT_EQ(error_lines().size(), 32768U);
    c_.request.text = std::string(50000, 'y');
    elog(elog_info, &c_, "%s", "unseen");
    const std::string lines = error_lines();
    EXPECT_EQ(lines.size(), 65536U);
    EXPECT_EQ(lines.substr(lines.size() - 2), "y\n");
    EXPECT_EQ(access_line().size(), 32768U);
}

TEST_F(Logs, FatalMessagesEndTheProcess) {
    ctx_.inetd_mode = 1;
    EXPECT_EXIT(fatal("no %s", "way"), testing::ExitedWithCode(1), "^no way\n$");
    EXPECT_EXIT(elog(elog_fatal, &c_, "gone"), testing::ExitedWithCode(1), "^$");
    EXPECT_TRUE(contains(error_lines(), "\" gone\n"));
}

TEST_F(Logs, AccessLineWithEveryField) {
    EXPECT_EQ(
        access_line(),
        "192.0.2.7 - - [09/Sep/2001:01:46:40 +0000] \"POST /agent/x HTTP/1.1 op=unknown from=- "
        "namespace=plx\" 403 12345678901 - -\n");
    c_.user_name = "kpr://alice";
    c_.request.headers.operation = "enrol";
    c_.request.headers.on_behalf_ip = "198.51.100.1";
    c_.request.headers.namespace_name = "other";
    c_.request.headers.referer = "http://r/";
    c_.request.headers.user_agent = "curl/7 (x)";
    c_.request.method = method_head;
    const std::string rest =
        " [09/Sep/2001:01:46:40 +0000] \"POST /agent/x HTTP/1.1 op=enrol from=198.51.100.1 "
        "namespace=other\" 403 12345678901 \"http://r/\" \"curl/7 (x)\"\n";
    EXPECT_EQ(access_line(), "192.0.2.7 - -" + rest);
    c_.request.headers.on_behalf_user = "bob";
    EXPECT_EQ(access_line(), "192.0.2.7 - kpr://alice" + rest);
}

// What stands behind the quoted request line, of every line.
std::string messages(const std::string& lines) {
    std::string out;
    for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
        const std::size_t end = lines.find('\n', at);
        const std::size_t start = lines.find("1.1\" ", at);
        out += lines.substr(start < end ? start + 5 : at, end + 1 - (start < end ? start + 5 : at));
    }
    return out;
}

TEST_F(Logs, RefusalsNameReasonCauseAndUser) {
    const auto refuse = [&](int status, const char* reason, int error) {
        c_.request.refusal_logged = false;
        errno = EBADF;  // of something else, and never told
        log_refusal(&c_, status, reason, error);
        EXPECT_EQ(errno, EBADF);
    };
    testing::internal::CaptureStderr();
    c_.user_name = "alice@local.vm";
    refuse(304, "Not Modified", 0);
    refuse(404, "Not Found", 0);
    log_refusal(&c_, 500, "Broken", 0);  // the same request
    refuse(500, "PUT Error", EACCES);
    refuse(505, "HTTP version not supported", 0);
    refuse(403, "Forbidden", 0);
    refuse(401, "Unauthorized\r\nWWW-Authenticate: Basic", 0);
    c_.request.headers.authorization = "basic ZG9tXGJvYjpzZWNyZXQ=";  // dom\bob:secret
    refuse(401, "Unauthorized", 0);
    c_.request.typed_user = "a\r\n\"b\x7f\xc3\xa9\xc2\x9b";
    refuse(401, "Unauthorized", 0);
    c_.request.typed_user = std::string(300, 'n');
    refuse(401, "Unauthorized", 0);
    log_muted(&c_, "unknown method");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(messages(error_lines()),
              "404 Not Found\n500 PUT Error: Permission denied\n505 HTTP version not supported\n"
              "403 Forbidden, user alice@local.vm\n401 Unauthorized\n"
              "401 Unauthorized, user dom\\bob\n"
              "401 Unauthorized, user a\\x0d\\x0a\\x22b\\x7f\xc3\xa9\xc2\\x9b\n"
              "401 Unauthorized, user " +
                  std::string(255, 'n') +
                  "\n"
                  "muted: unknown method\n");
}

TEST_F(Logs, ChangesNameWhoAndForWhom) {
    log_change(&c_, "granted %s", "pub");
    c_.user_name = "root";
    c_.request.headers.on_behalf_user = "eve";
    log_change(&c_, "denied\n%s", "pub");
    EXPECT_EQ(messages(error_lines()),
              "somebody granted pub\nroot denied\\x0apub, on behalf of eve from -\n");
}

TEST_F(Logs, AFloodCostsFiftyLinesASecond) {
    ++current_time;
    for (int i = 0; i < 1000; ++i) {
        c_.request.refusal_logged = false;
        log_refusal(&c_, 404, "Not Found", 0);
    }
    log_change(&c_, "granted pub");  // never left out
    const auto count = [&] { return std::ranges::count(error_lines(), '\n'); };
    EXPECT_EQ(count(), 51);
    tell_left_out_lines(&ctx_);
    EXPECT_EQ(count(), 51) << "the second is not over";
    ++current_time;
    tell_left_out_lines(&ctx_);
    tell_left_out_lines(&ctx_);
    EXPECT_EQ(count(), 52);
    EXPECT_TRUE(contains(error_lines(), "\"-\" 950 more lines"));
    log_muted(&c_, "once more");
    EXPECT_EQ(count(), 53);
}

TEST_F(Logs, ControlBytesForgeNoLineInEitherLog) {
    ctx_.inetd_mode = 1;
    c_.request.text = "PUT /\r\x1b[2Jx\x85y HTTP/1.1";
    elog(elog_info, &c_, "bad: [a\nb]");
    EXPECT_TRUE(contains(error_lines(), "\"PUT /\\x0d\\x1b[2Jx\\x85y HTTP/1.1\" bad: [a\\x0ab]\n"));
    EXPECT_TRUE(contains(access_line(), "\"PUT /\\x0d\\x1b[2Jx\\x85y HTTP/1.1 op="));
}

TEST_F(Logs, GetAndSuccessfulAgentTrafficLeaveNoAccessLine) {
    const std::tuple<int, int, const char*, bool> rows[] = {
        {method_get, 500, "admin", false}, {method_post, 200, "agent", false},
        {method_post, 200, "ag", false},   {method_put, 200, "", false},
        {method_put, 201, "", true},       {method_delete, 200, "agents", true},
        {method_head, 200, "admin", true}, {method_post, 0, "agent", true},
    };
    for (const auto& [method, status, role, logged] : rows) {
        c_.request.method = method;
        c_.reply.status = status;
        c_.request.role = role;
        EXPECT_EQ(!access_line().empty(), logged) << method << status << role;
    }
}

}  // namespace
