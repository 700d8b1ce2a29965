"""Reading what the explorer's pages give their scripts."""
import json
import re


def page_data(html, slot):
    """The JSON of the page's data slot `slot` (<script type="application/json" id=slot>), read
    as the page's script reads it; the raw text must keep `<` and `&` escaped inside the element."""
    found = re.search(r'<script type="application/json" id="%s">(.*?)</script>' % re.escape(slot),
                      html, re.S)
    assert found, "no data slot %s in the page" % slot
    raw = found.group(1)
    assert "<" not in raw and "&" not in raw, raw
    return json.loads(raw)
