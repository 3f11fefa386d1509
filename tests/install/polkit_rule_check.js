// Loads a polkit rules file with a stand-in polkit object and prints what it answers for a few
// subjects and actions, one JSON object per line.
const fs = require("fs");
const rules = [];
const polkit = {
    Result: {YES: "yes", NO: "no", AUTH_ADMIN: "auth_admin", NOT_HANDLED: null},
    addRule: (f) => rules.push(f),
    addAdminRule: () => {},
    log: () => {},
};
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);
const cases = [
    ["org.qelmor.client.helper", ["qelmor"]],
    ["org.qelmor.client.helper", ["users"]],
    ["org.freedesktop.policykit.exec", ["qelmor"]],
    ["org.freedesktop.NetworkManager.settings.modify.system", ["qelmor"]],
];
for (const [id, groups] of cases) {
    const subject = {isInGroup: (g) => groups.includes(g), user: "u", local: true, active: true};
    let answer = null;
    for (const rule of rules) {
        const r = rule({id: id, lookup: () => undefined}, subject);
        if (r !== undefined && r !== null) {
            answer = r;
            break;
        }
    }
    console.log(JSON.stringify({action: id, groups: groups, answer: answer, rules: rules.length}));
}
