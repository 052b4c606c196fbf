#!/usr/bin/env node
// Generates the presentation document and the localized language names under
// data/languages/ from the capability catalog there and the tables below, using the
// display names and collation of Node's Intl (ICU). Run it after changing a table, check
// the diff by eye, and commit the output:
//
//   node tools/language-data/generate.mjs
//
// Names follow one style: the language's display name in the UI locale with the region or
// script in parentheses, or the locale's own name for a regional form where it has one
// ("American English"). Both Chinese lists instead write the language, then the region in
// full-width parentheses, use short region names (and a few of our own, below), and keep
// "English" untranslated. A list is sorted by name with the UI locale's collation.

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const dataDir = join(root, "data", "languages");

const UI_LOCALES = ["de", "en", "es", "fr", "id", "it", "ja", "ko", "pt", "ru", "th", "vi", "zh-CN", "zh-TW"];

// Every presented language, by the initial of its English name.
const PRESENTED = {
  A: "af-ZA am-ET ar-AE ar-SA as-IN az-AZ hy-AM sq-AL",
  B: "ba-RU be-BY bg-BG bn-BD br-FR bs-BA eu-ES my-MM",
  C: "ca-ES cs-CZ hr-HR yue-HK zh-CN zh-HK zh-TW",
  D: "da-DK nl-NL",
  E: "en-AU en-GB en-SG en-US et-EE",
  F: "fi-FI fil-PH fo-FO fr-CA fr-FR",
  G: "de-AT de-DE el-GR gl-ES gu-IN ka-GE",
  H: "ha-NG haw-US he-IL hi-IN ht-HT hu-HU",
  I: "ga-IE id-ID is-IS it-IT",
  J: "ja-JP jv-ID",
  K: "kk-KZ km-KH kn-IN ko-KR",
  L: "la-VA lb-LU ln-CD lo-LA lt-LT lv-LV",
  M: "mg-MG mi-NZ mk-MK ml-IN mn-MN mr-IN ms-MY mt-MT",
  N: "nb-NO ne-NP nn-NO",
  O: "oc-FR",
  P: "fa-IR pa-IN pl-PL ps-AF pt-BR pt-PT",
  R: "ro-RO ru-RU",
  S: "es-ES es-MX es-US sa-IN sd-PK si-LK sk-SK sl-SI sn-ZW so-SO sr-RS su-ID sv-SE sw-KE",
  T: "bo-CN ta-IN te-IN tg-TJ th-TH tk-TM tr-TR tt-RU",
  U: "uk-UA ur-PK uz-UZ",
  V: "vi-VN",
  W: "cy-GB",
  Y: "yi-001 yo-NG",
};
const FREQUENT = ["zh-CN", "zh-TW", "zh-HK", "en-US", "en-GB", "en-AU", "en-SG", "ms-MY", "id-ID", "ja-JP", "ko-KR"];
const NOT_FOR_DICTATION = new Set(["ga-IE"]);
const NOT_FOR_TRANSLATION = new Set("az-AZ fo-FO ka-GE ga-IE la-VA mi-NZ nn-NO ps-AF tk-TM tt-RU uz-UZ cy-GB yi-001".split(" "));
const BASE_EXCEPTIONS = { "fil-PH": "tl", "nb-NO": "no" };
const BADGE_IMAGES = { "zh-TW": "flag_zh_tw" };
const NOTE =
  "This document only says how an entry is shown; what the service can do lives in the capability catalog " +
  "(language-catalog.v1). An entry whose dictation is false stays listed for typing but is never offered for dictation.";

// Our own region names in the Chinese lists, where the short display name reads oddly in a
// menu (nested parentheses, or not the name our users expect).
const ZH_REGION_NAMES = {
  "zh-CN": { AE: "阿联酋", AU: "澳洲", CN: "中国大陆", CD: "刚果民主共和国" },
  "zh-TW": { CN: "中國大陸", CD: "剛果民主共和國" },
};

// Our own language names where a locale's display name misleads: Vietnamese names Afrikaans
// "Dutch (South Africa)", which then reads as a Dutch variant next to Dutch itself; the
// Indonesian data leaves three languages in their own names among Indonesian ones.
const LANGUAGE_NAMES = {
  vi: { af: "Tiếng Afrikaans" },
  id: { da: "Denmark", pl: "Polandia", fi: "Finlandia" },
};

function subtags(tag) {
  const [language, ...rest] = tag.split("-");
  const second = rest[0] ?? "";
  return {
    language,
    region: /^[A-Z]{2}$|^[0-9]{3}$/.test(second) ? second : null,
    script: /^[A-Z][a-z]{3}$/.test(second) ? second : null,
  };
}

function chineseName(locale, tag) {
  const { language, region, script } = subtags(tag);
  const name = language === "en" ? "English" : new Intl.DisplayNames([locale], { type: "language" }).of(language);
  if (region === "001") return name; // a language of no one place
  let part;
  if (region) {
    part = ZH_REGION_NAMES[locale][region] ?? new Intl.DisplayNames([locale], { type: "region", style: "short" }).of(region);
  } else if (script) {
    part = new Intl.DisplayNames([locale], { type: "script" }).of(script);
  } else {
    return name;
  }
  return `${name}（${part}）`;
}

function displayName(locale, tag) {
  if (locale === "zh-CN" || locale === "zh-TW") return chineseName(locale, tag);
  const { language, region } = subtags(tag);
  const own = LANGUAGE_NAMES[locale]?.[language];
  if (own) {
    return region ? `${own} (${new Intl.DisplayNames([locale], { type: "region" }).of(region)})` : own;
  }
  let name = new Intl.DisplayNames([locale], { type: "language", languageDisplay: "dialect" }).of(tag);
  // A language whose own name carries a qualifier ("Norwegisch (Bokmål)") gets the region
  // inside the same parentheses, and a region its name already states is not repeated.
  const twice = name.match(/^(.*?)(\s*)([(（])([^()（）]+)([)）])\s*[(（]([^()（）]+)[)）]$/u);
  if (twice) {
    const [, language, space, open, first, close, second] = twice;
    const separator = locale === "ja" ? "、" : ", ";
    name = language + space + open + (first === second ? first : first + separator + second) + close;
  }
  // Menu items begin with a capital letter, as the locales' own menus do.
  return name.charAt(0).toLocaleUpperCase(locale) + name.slice(1);
}

function regionalIndicators(region) {
  return [...region].map((c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join("");
}

function badge(tag) {
  if (tag === "cy-GB") return "\u{1F3F4}\u{E0067}\u{E0062}\u{E0077}\u{E006C}\u{E0073}\u{E007F}";
  if (tag === "yi-001") return "\u{1F3F3}\u{FE0F}";
  return regionalIndicators(subtags(tag).region);
}

function byteOrder(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return Buffer.compare(x, y);
}

function fail(message) {
  console.error(message);
  process.exit(1);
}

const catalog = JSON.parse(readFileSync(join(dataDir, "language-catalog.v1.json"), "utf8"));
const unserved = catalog.translation_unserved;
const served = catalog.translation_target_variants.filter(
  (tag) => !unserved.includes(tag) && !unserved.includes(tag.split("-")[0]),
);

const english = new Intl.DisplayNames(["en"], { type: "language" });
const entries = [];
for (const [index, list] of Object.entries(PRESENTED)) {
  const tags = list.split(" ");
  if ([...tags].sort(byteOrder).join(" ") !== list) fail(`tags under ${index} are not in byte order`);
  for (const tag of tags) {
    const base = BASE_EXCEPTIONS[tag] ?? tag.split("-")[0];
    const initial = english.of(tag.split("-")[0]).charAt(0);
    if (initial !== index) fail(`${tag}: English name begins with ${initial}, listed under ${index}`);
    const translation = !NOT_FOR_TRANSLATION.has(tag);
    if (translation && !served.includes(tag)) fail(`${tag} is offered but not served`);
    entries.push({
      tag,
      base,
      name_zh: chineseName("zh-CN", tag),
      badge: badge(tag),
      index,
      badge_image: BADGE_IMAGES[tag] ?? null,
      dictation: !NOT_FOR_DICTATION.has(tag),
      translation,
    });
  }
}
for (const tag of FREQUENT) if (!entries.some((e) => e.tag === tag)) fail(`frequent ${tag} has no entry`);

const presentation = { schema_version: "language-presentation.v1", note: NOTE, frequent: FREQUENT, entries };
writeFileSync(join(dataDir, "language-presentation.v1.json"), JSON.stringify(presentation, null, 2) + "\n");

const lines = ["{"];
UI_LOCALES.forEach((locale, i) => {
  const collator = new Intl.Collator(locale);
  const pairs = served.map((tag) => [tag, displayName(locale, tag)]);
  pairs.sort((a, b) => collator.compare(a[1], b[1]) || byteOrder(a[0], b[0]));
  const names = new Set(pairs.map((p) => p[1]));
  if (names.size !== pairs.length) fail(`${locale}: two variants share a name`);
  lines.push(`  ${JSON.stringify(locale)}: [`);
  pairs.forEach((pair, j) => lines.push(`    ${JSON.stringify(pair)}${j + 1 < pairs.length ? "," : ""}`.replace('","', '", "')));
  lines.push(`  ]${i + 1 < UI_LOCALES.length ? "," : ""}`);
});
lines.push("}");
writeFileSync(join(dataDir, "language-menu-names.json"), lines.join("\n") + "\n");
console.log(`${entries.length} entries, ${served.length} served variants, ${UI_LOCALES.length} locales`);
