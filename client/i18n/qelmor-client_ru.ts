<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>NetworkFeed</name>
    <message>
        <source>%1: answer larger than %2</source>
        <translation>%1: ответ больше %2</translation>
    </message>
    <message>
        <source>%1: no complete answer within %2 s</source>
        <translation>%1: нет полного ответа за %2 с</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1: unexpected answer</source>
        <translation>%1: неожиданный ответ</translation>
    </message>
</context>
<context>
    <name>NetworkTab</name>
    <message>
        <source>computers: %1</source>
        <translation>компьютеров: %1</translation>
    </message>
    <message>
        <source>radio links: %1</source>
        <translation>радиосвязей: %1</translation>
    </message>
    <message>
        <source>The hub lists more than the map shows; left out (%1).</source>
        <translation>Хаб перечисляет больше, чем показывает карта; не показано (%1).</translation>
    </message>
    <message>
        <source>online</source>
        <translation>в сети</translation>
    </message>
    <message>
        <source>offline</source>
        <translation>не в сети</translation>
    </message>
    <message>
        <source>VPN</source>
        <translation>VPN</translation>
    </message>
    <message>
        <source>radio</source>
        <translation>радио</translation>
    </message>
    <message>
        <source>without radio links</source>
        <translation>без радиосвязей</translation>
    </message>
</context>
<context>
    <name>client</name>
    <message>
        <source>No answer from the server</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>fmt</name>
    <message>
        <source>This code was created for a router (role %1, number %2), not for a computer. Remove router %2 in the dashboard and create a code for a computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No such code. Check the code in the cabinet.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This code has already been used. Create a new one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The code has expired. Create a new one.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The installation is not ready yet. Try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This is a router configuration (router.conf), not a configuration for a computer.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The server issued a router configuration for this code. Create a code for a computer in the dashboard.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Address %1 is not a computer address (10.0.0.200–254).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Too many requests to the server. Wait a minute and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This computer has no machine id: binding by code is impossible, import a configuration file instead.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 B</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GiB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 B/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 KiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 MiB/s</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 GiB/s</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
