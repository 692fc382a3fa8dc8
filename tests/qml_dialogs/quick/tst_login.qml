import QtQuick 2.15
import QtTest 1.15

ViewsCase {
    name: "LoginDialogs"

    function fill(view, values) {
        for (var key in values)
            named(view, key).text = values[key]
    }

    function test_apply_data() {
        return [
            { tag: "all given", mail: "ann@example.org", password: "secret", url: "https://dir.test/k/",
              applied: true, storedUrl: "https://dir.test/k/" },
            { tag: "empty URL stores the default", mail: "ann@example.org", password: "secret", url: "",
              applied: true, storedUrl: defaultDB_URL },
            { tag: "no e-mail", mail: "", password: "secret", url: "", applied: false },
            { tag: "no password", mail: "ann@example.org", password: "", url: "", applied: false },
        ]
    }

    function test_apply(data) {
        var login = open("PopUpLogin.qml", {})
        fill(login, { "loginMail": data.mail, "loginPassword": data.password, "loginUrl": data.url })
        compare(named(login, "loginApply").enabled, data.applied)
        keyClick(Qt.Key_Return)
        if (!data.applied) {
            wait(200)
            verify(views().indexOf(login) >= 0, "the dialog stays")
            compare(Settings.count("slot_loginChanged"), 0)
            compare(Settings.count("save"), 0)
            return
        }
        waitClosed(login)
        compare(Settings.user_login, data.mail)
        compare(Settings.password, data.password)
        compare(Settings.databaseURL, data.storedUrl)
        compare(Settings.calls, ["slot_loginChanged()", "save()"])
    }

    function test_unchanged_values_are_not_written() {
        Settings.user_login = "ann@example.org"
        Settings.password = "0123456789abcdef0123456789abcdef"
        Settings.databaseURL = "https://dir.test/k/"
        var writes = 0
        var count = function() { ++writes }
        Settings.user_loginChanged.connect(count)
        Settings.passwordChanged.connect(count)
        Settings.databaseURLChanged.connect(count)
        var login = open("PopUpLogin.qml", {})
        compare(named(login, "loginMail").text, "ann@example.org")
        clickItem(named(login, "loginApply"))
        waitClosed(login)
        Settings.user_loginChanged.disconnect(count)
        Settings.passwordChanged.disconnect(count)
        Settings.databaseURLChanged.disconnect(count)
        compare(writes, 0)
        compare(Settings.calls, ["slot_loginChanged()", "save()"])
    }

    function test_return_in_any_line_applies_data() {
        return [ { tag: "e-mail", line: "loginMail" }, { tag: "password", line: "loginPassword" }, { tag: "URL", line: "loginUrl" } ]
    }

    function test_return_in_any_line_applies(data) {
        var login = open("PopUpLogin.qml", {})
        fill(login, { "loginMail": "ann@example.org", "loginPassword": "pw" })
        named(login, data.line).input.forceActiveFocus()
        keyClick(Qt.Key_Return)
        waitClosed(login)
        compare(Settings.count("slot_loginChanged"), 1)
    }

    function test_tab_cycles_the_lines() {
        var login = open("PopUpLogin.qml", {})
        verify(named(login, "loginMail").activeFocus, "the e-mail line starts with the focus")
        keyClick(Qt.Key_Tab)
        verify(named(login, "loginPassword").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(named(login, "loginUrl").activeFocus)
        keyClick(Qt.Key_Tab)
        verify(named(login, "loginMail").activeFocus)
    }

    function test_cancel_data() {
        return [
            { tag: "opened for the start", params: {}, cancelVisible: false, escapeCloses: false },
            { tag: "opened from the settings", params: { "allowCancel": true }, cancelVisible: true, escapeCloses: true },
        ]
    }

    function test_cancel(data) {
        var login = open("PopUpLogin.qml", data.params)
        compare(named(login, "loginCancel").visible, data.cancelVisible)
        keyClick(Qt.Key_Escape)
        if (data.escapeCloses) {
            waitClosed(login)
        } else {
            wait(300)
            verify(views().indexOf(login) >= 0)
        }
        compare(Settings.count("slot_loginChanged"), 0)
    }

    function test_light_mode_closes_the_login() {
        var login = open("PopUpLogin.qml", {})
        Fakes.qmlManager.isLight = true
        waitClosed(login)
        compare(Settings.count("save"), 0)
    }

    function test_the_register_link_opens_the_account_dialog() {
        var plain = open("PopUpLogin.qml", {})
        compare(named(plain, "loginRegister").visible, false)
        plain.destroy()
        var login = open("PopUpLogin.qml", { "showRegister": true })
        verify(named(login, "loginRegister").visible)
        clickItem(named(login, "loginRegisterLink"))
        waitClosed(login)
        tryVerify(function() { return findNamed(root, "popUpCreateAccount") !== null })
    }

    function test_create_account_data() {
        return [
            { tag: "complete", light: false, mail: " bert@example.org ", password: " pw ", name: " Bert ", applies: true },
            { tag: "no password", light: false, mail: "bert@example.org", password: "", name: "Bert", applies: false },
            { tag: "blank name", light: false, mail: "bert@example.org", password: "pw", name: "   ", applies: false },
            { tag: "light mode, a name", light: true, mail: "", password: "", name: " Guest ", applies: true },
            { tag: "light mode, blank", light: true, mail: "", password: "", name: " ", applies: false },
        ]
    }

    function test_create_account(data) {
        Fakes.qmlManager.isLight = data.light
        var create = open("PopUpCreateAccount.qml", {})
        compare(named(create, "createMail").visible, !data.light)
        compare(named(create, "createHeader") !== null, true)
        verify(named(create, data.light ? "createName" : "createMail").activeFocus)
        fill(create, { "createMail": data.mail, "createPassword": data.password, "createName": data.name })
        compare(named(create, "createApply").enabled, data.applies)
        clickItem(named(create, "createApply"))
        if (!data.applies) {
            wait(200)
            verify(views().indexOf(create) >= 0)
            compare(Settings.count("slot_loginCreated"), 0)
            compare(Fakes.qmlManager.count("connectToServer"), 0)
            return
        }
        waitClosed(create)
        if (data.light) {
            compare(Fakes.qmlManager.last("connectToServer"), ["Guest/" + QMLManager.randomUUIDString()])
            compare(Settings.count("slot_loginCreated"), 0)
        } else {
            compare(Settings.user_login, "bert@example.org")
            compare(Settings.password, "pw")
            compare(Settings.calls, ["slot_loginCreated(Bert)", "save()"])
        }
    }

    function test_cancelling_the_account_goes_back_to_the_login_data() {
        return [ { tag: "normal", light: false, back: true }, { tag: "light", light: true, back: false } ]
    }

    function test_cancelling_the_account_goes_back_to_the_login(data) {
        Fakes.qmlManager.isLight = data.light
        var create = open("PopUpCreateAccount.qml", {})
        compare(named(create, "createCancel").visible, !data.light)
        keyClick(Qt.Key_Escape)
        if (!data.back) {
            wait(300)
            verify(views().indexOf(create) >= 0)
            return
        }
        waitClosed(create)
        tryVerify(function() { return findNamed(root, "popUpLogin") !== null })
        compare(findNamed(root, "popUpLogin").showRegister, true)
    }

    function test_account_created_logs_in() {
        var created = open("PopUpAccountCreated.qml", {})
        compare(named(created, "popUpButton1").visible, true)
        compare(named(created, "popUpButton2").visible, false)
        keyClick(Qt.Key_Escape)
        wait(200)
        verify(views().indexOf(created) >= 0, "only the button leaves it")
        clickItem(named(created, "popUpButton1"))
        waitClosed(created)
        compare(Settings.calls, ["startLogin()"])
    }
}
