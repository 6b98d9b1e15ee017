// CI listings as the code-hosting service's REST API returns them: check runs
// in their full record shape (nested "output", "check_suite", "app" and
// "pull_requests" objects that reuse "id", "name", "html_url", "status" and
// "url"), and commit statuses. Field values are given as raw JSON text, so
// tests can put null, numbers, escapes or wrong kinds in any of them. Shared
// by the CI tests and the CI benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

// Builds JSON texts by plain concatenation, with no parsing or checking of the result. A test
// takes a RunFields or StatusFields, overrides the members it cares about, turns each into an
// object's text, and joins the objects with check_run_page or json_array. Values are spliced in
// verbatim, so string values carry their own quotes. quoted adds those but escapes nothing: a
// quote or backslash in its argument must already be in escaped form.
inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The defaults give a well-formed, completed run, so a test needs to set only what it varies. An
// empty member is not left out of the record: its key stays with nothing after the colon, which is
// malformed JSON.
struct RunFields {
    std::string id = "1";
    std::string head_sha = quoted("9fceb02d0ae598e95dc970b74767f19372d61af8");
    std::string status = quoted("completed");
    std::string conclusion = quoted("success");
    std::string started_at = quoted("2024-05-01T10:00:00Z");
    std::string completed_at = quoted("2024-05-01T10:04:31Z");
    std::string name = quoted("build (ubuntu-latest)");
    std::string html_url = quoted("https://repohq.example/acme/widgets/actions/runs/8123/job/22201");
    bool with_noise = true;  // the service's other members, nested objects included
};

// The members in RunFields appear at the top level whether or not noise is on; the noise adds
// others around them and moves the name.
inline std::string check_run_json(const RunFields& f) {
    std::string s = "{\"id\":" + f.id;
    if (f.with_noise) s += ",\"name\":" + f.name + ",\"node_id\":\"CR_kwDOAbCdEf8AAAAB2x7Yzw\"";
    s += ",\"head_sha\":" + f.head_sha;
    if (f.with_noise) {
        // The id is spliced inside a string here as well, so with noise on it must be text that
        // can stand between quotes, such as 1 or null. quoted("1") would close the URL early and
        // break the record.
        s += ",\"external_id\":\"5264e576-3c6f-51f6-f055-fab409685f20\","
             "\"url\":\"https://api.repohq.example/repos/acme/widgets/check-runs/" + f.id + "\"";
    }
    s += ",\"html_url\":" + f.html_url;
    if (f.with_noise) s += ",\"details_url\":\"https://repohq.example/acme/widgets/actions/runs/8123/job/22201\"";
    s += ",\"status\":" + f.status + ",\"conclusion\":" + f.conclusion + ",\"started_at\":" + f.started_at +
         ",\"completed_at\":" + f.completed_at;
    // Without noise the name comes last, whereas with noise it was already written right after the
    // id. Each record thus has one top-level name, and the two shapes put it at opposite ends of
    // the fields.
    if (!f.with_noise) return s + ",\"name\":" + f.name + "}";
    // These nested objects follow the run's own members and hold fixed values. A reader that
    // ignored depth and kept the last match would take 734012 as the id, "widgets" as the name and
    // "open" as the status.
    s += R"(,"output":{"title":null,"summary":null,"text":null,"annotations_count":0,)"
         R"("annotations_url":"https://api.repohq.example/repos/acme/widgets/check-runs/22201/annotations"},)"
         R"("check_suite":{"id":23817712633},)"
         R"("app":{"id":15368,"client_id":"Iv1.05c79e9ad1f6bdfa","slug":"repohq-actions","node_id":"MDM6QXBwMTUzNjg=",)"
         R"("owner":{"login":"repohq","id":9919,"node_id":"MDEyOk9yZ2FuaXphdGlvbjk5MTk=",)"
         R"("avatar_url":"https://avatars.repohq.example/u/9919?v=4","gravatar_id":"",)"
         R"("url":"https://api.repohq.example/users/repohq","html_url":"https://repohq.example/repohq",)"
         R"("followers_url":"https://api.repohq.example/users/repohq/followers",)"
         R"("repos_url":"https://api.repohq.example/users/repohq/repos","type":"Organization","site_admin":false},)"
         R"("name":"RepoHQ Actions","description":"Automate your workflow from idea to production",)"
         R"("external_url":"https://help.repohq.example/en/actions","html_url":"https://repohq.example/apps/repohq-actions",)"
         R"("created_at":"2018-07-30T09:30:17Z","updated_at":"2024-04-10T20:33:16Z",)"
         R"("permissions":{"actions":"write","checks":"write","contents":"write","deployments":"write",)"
         R"("issues":"write","metadata":"read","packages":"write","pull_requests":"write","statuses":"write"},)"
         R"("events":["branch_protection_rule","check_run","check_suite","create","delete","deployment",)"
         R"("pull_request","push","release","status","workflow_dispatch","workflow_run"]},)"
         R"("pull_requests":[{"url":"https://api.repohq.example/repos/acme/widgets/pulls/417","id":1862241391,)"
         R"("number":417,"status":"open","name":"not this one",)"
         R"("head":{"ref":"feature/faster-sort","sha":"9fceb02d0ae598e95dc970b74767f19372d61af8",)"
         R"("repo":{"id":734012,"url":"https://api.repohq.example/repos/acme/widgets","name":"widgets"}},)"
         R"("base":{"ref":"main","sha":"e83c5163316f89bfbde7d9ab23ca2e25604af290",)"
         R"("repo":{"id":734012,"url":"https://api.repohq.example/repos/acme/widgets","name":"widgets"}}}]})";
    return s;
}

// A page object: "total_count" and the runs given as JSON texts.
inline std::string check_run_page(const std::string& total_count, const std::vector<std::string>& runs) {
    // The count is inserted as given, not derived from runs, so a page can announce 5 and hold 2,
    // or carry null.
    std::string s = "{\"total_count\":" + total_count + ",\"check_runs\":[";
    for (size_t k = 0; k < runs.size(); ++k) s += (k ? "," : "") + runs[k];
    return s + "]}";
}

inline std::string json_array(const std::vector<std::string>& elements, const char* sep = ",") {
    std::string s = "[";
    // The separator goes only between elements: "1" and "2" with ", " give [1, 2], and an empty
    // list gives []. It is not checked, so whitespace or a wrong separator can be passed too.
    for (size_t k = 0; k < elements.size(); ++k) s += (k ? sep : "") + elements[k];
    return s + "]";
}

struct StatusFields {
    std::string id = "1";
    std::string context = quoted("ci/build");
    std::string state = quoted("success");
    std::string target_url = quoted("https://ci.example/builds/1");
    std::string created_at = quoted("2024-05-01T10:00:00Z");
    bool with_noise = true;
};

// The noise stands on both sides of the status's own members, so with it on, the id is neither the
// first member nor the only one of that name.
inline std::string status_json(const StatusFields& f) {
    std::string s = "{";
    if (f.with_noise) {
        // This part ends in a comma because the id below is written without a leading one, which
        // lets it directly follow the brace when noise is off.
        s += R"("url":"https://api.repohq.example/repos/acme/widgets/statuses/9fceb02d",)"
             R"("avatar_url":"https://avatars.repohq.example/u/9919?v=4","node_id":"SC_kwDOAbCdEc8AAAAB",)";
    }
    s += "\"id\":" + f.id + ",\"state\":" + f.state;
    if (f.with_noise) s += R"(,"description":"Build succeeded")";
    s += ",\"target_url\":" + f.target_url + ",\"context\":" + f.context + ",\"created_at\":" + f.created_at;
    // The creator repeats "id" and "url" one level down, after the real id, so a search that
    // ignored nesting could end up with 77.
    if (f.with_noise) {
        s += R"(,"updated_at":"2024-05-01T10:00:00Z","creator":{"login":"ci-bot","id":77,"type":"Bot","url":)"
             R"("https://api.repohq.example/users/ci-bot","site_admin":false})";
    }
    return s + "}";
}

}  // namespace qel::test
