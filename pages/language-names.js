// The output languages the settings page offers, named in the interface language. Only
// the catalog's languages are offered; the platform only supplies their names.
'use strict';

(() => {
  // The name of a tag in a language; a tag the platform cannot read names itself.
  function displayName(locale, tag) {
    try {
      return new Intl.DisplayNames([locale], { type: 'language' }).of(tag) || tag;
    } catch (error) {
      return tag;
    }
  }

  function primary(tag) {
    const dash = tag.indexOf('-');
    return dash < 0 ? tag : tag.slice(0, dash);
  }

  function entries(catalog, locale) {
    const listed = catalog && Array.isArray(catalog.entries) ? catalog.entries : [];
    const variants = catalog && Array.isArray(catalog.translation_target_variants)
      ? catalog.translation_target_variants : [];
    const out = [];
    const seen = new Set();
    for (const entry of listed) {
      if (!entry || entry.translation !== true || typeof entry.tag !== 'string' || seen.has(entry.tag)) continue;
      seen.add(entry.tag);
      out.push({
        tag: entry.tag,
        base: typeof entry.base === 'string' ? entry.base : primary(entry.tag),
        name_zh: typeof entry.name_zh === 'string' ? entry.name_zh : displayName('zh-CN', entry.tag),
      });
    }
    for (const tag of variants) {
      if (typeof tag !== 'string' || seen.has(tag)) continue;
      seen.add(tag);
      out.push({ tag, base: primary(tag), name_zh: displayName('zh-CN', tag) });
    }
    for (const entry of out) entry.name = locale === 'zh-CN' ? entry.name_zh : displayName(locale, entry.tag);
    let collator;
    try {
      collator = new Intl.Collator(locale);
    } catch (error) {
      collator = new Intl.Collator();
    }
    out.sort((a, b) => collator.compare(a.name, b.name));
    return out;
  }

  // Settings of older versions stored bare language codes: the base matches them.
  function current(list, tag) {
    return list.find((entry) => entry.tag === tag) || list.find((entry) => entry.base === tag) || null;
  }

  window.LanguageNames = Object.freeze({ entries, current });
})();
