#!/usr/bin/python3
"""Everyday sentences made from templates: dates, times, numbers spoken as
words, names, places, errands, questions and commands. The word lists are
plain everyday English; `sentences(rng, n)` draws n texts (lower case,
letters, apostrophes and spaces only)."""

DAYS = "monday tuesday wednesday thursday friday saturday sunday".split()
MONTHS = ("january february march april may june july august september october november "
          "december").split()
ONES = "zero one two three four five six seven eight nine".split()
TEENS = ("ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen "
         "nineteen").split()
TENS = "twenty thirty forty fifty sixty seventy eighty ninety".split()
ORDINALS = ("first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth "
            "thirteenth fourteenth fifteenth sixteenth seventeenth eighteenth nineteenth "
            "twentieth").split()
FIRST_NAMES = ("james mary robert patricia john jennifer michael linda david elizabeth william "
               "barbara richard susan joseph jessica thomas sarah charles karen chris nancy daniel "
               "lisa matthew betty anthony margaret mark sandra paul ashley steven kimberly andrew "
               "emily kevin donna brian michelle george carol edward amanda ronald melissa timothy "
               "deborah jason stephanie jeffrey rebecca ryan sharon jacob laura gary cynthia "
               "nicholas kathleen eric amy jonathan angela stephen anna larry ruth justin brenda "
               "scott pamela frank nicole peter katherine henry samantha sam christine jack emma "
               "dennis helen jerry rachel tyler carolyn aaron janet jose maria adam julie nathan "
               "olivia zach sophia ben grace oliver lucy max chloe leo ella omar priya raj mei "
               "chen ahmed fatima carlos sofia luis elena ivan anya kenji yuki").split()
SURNAMES = ("smith johnson williams brown jones garcia miller davis rodriguez martinez wilson "
            "anderson taylor thomas moore jackson martin lee thompson white harris clark lewis "
            "robinson walker young allen king wright scott hill green adams baker nelson carter "
            "mitchell roberts turner phillips campbell parker evans edwards collins stewart "
            "morris murphy cook rogers morgan cooper peterson reed bailey bell kelly howard ward "
            "cox richardson wood watson brooks bennett gray james hughes price sanders myers "
            "long ross foster").split()
PLACES = ("london paris berlin madrid rome tokyo boston chicago denver seattle dallas houston "
          "miami atlanta phoenix portland toronto montreal vancouver sydney dublin edinburgh "
          "glasgow manchester oxford cambridge amsterdam brussels vienna prague warsaw lisbon "
          "athens cairo mumbai delhi beijing shanghai singapore seoul mexico brazil canada "
          "france germany spain italy japan china india ireland scotland england wales norway "
          "sweden finland denmark poland greece egypt kenya nigeria australia texas california "
          "florida ohio oregon virginia georgia nevada arizona utah").split()
PLACE_NOUNS = ("office station airport library museum hospital school university bank market "
               "bakery pharmacy restaurant cafe hotel park beach garden kitchen garage theater "
               "cinema gym stadium church bridge harbor factory warehouse studio clinic "
               "supermarket post office city hall train station bus stop parking lot").split(" ")
PLACE_NOUNS = [p for p in " ".join(PLACE_NOUNS).replace("post office", "post_office")
               .replace("city hall", "city_hall").replace("train station", "train_station")
               .replace("bus stop", "bus_stop").replace("parking lot", "parking_lot").split()]
PLACE_NOUNS = [p.replace("_", " ") for p in PLACE_NOUNS]
THINGS = ("report letter package invoice contract budget schedule agenda presentation "
          "document email message file photo picture ticket receipt passport key wallet phone "
          "laptop computer printer charger umbrella jacket coat bag suitcase book notebook pen "
          "pencil map bottle cup mug plate bowl chair table desk lamp window door car bike "
          "train bus plane boat bread milk coffee tea water juice cheese butter eggs apples "
          "oranges bananas rice pasta soup salad sandwich pizza chicken fish vegetables cake "
          "cookies flowers gift present card invitation recipe song album movie show game "
          "question answer problem idea plan project meeting appointment interview dinner "
          "lunch breakfast party wedding birthday holiday vacation weekend trip flight "
          "order delivery payment refund discount price bill account password address "
          "number list note reminder alarm timer calendar").split()
PEOPLE = ("mother father sister brother daughter son aunt uncle cousin grandmother grandfather "
          "friend neighbor colleague manager boss teacher doctor nurse dentist lawyer driver "
          "customer client partner team family students children kids parents guests "
          "engineer designer chef waiter mechanic plumber landlord assistant").split()
ADJECTIVES = ("big small new old good bad great little long short early late quick slow easy "
              "hard important urgent quiet loud warm cold hot cool bright dark clean dirty "
              "happy sad busy free cheap expensive heavy light fresh final simple strange "
              "beautiful wonderful terrible nice fine ready open closed empty full safe "
              "careful different similar local public private red blue green yellow white "
              "black brown orange purple pink gray").split()
VERBS = [  # base, third person, past, participle, ing
    ("send", "sends", "sent", "sent", "sending"), ("bring", "brings", "brought", "brought", "bringing"),
    ("buy", "buys", "bought", "bought", "buying"), ("call", "calls", "called", "called", "calling"),
    ("check", "checks", "checked", "checked", "checking"), ("find", "finds", "found", "found", "finding"),
    ("fix", "fixes", "fixed", "fixed", "fixing"), ("get", "gets", "got", "gotten", "getting"),
    ("give", "gives", "gave", "given", "giving"), ("keep", "keeps", "kept", "kept", "keeping"),
    ("leave", "leaves", "left", "left", "leaving"), ("make", "makes", "made", "made", "making"),
    ("move", "moves", "moved", "moved", "moving"), ("open", "opens", "opened", "opened", "opening"),
    ("pay", "pays", "paid", "paid", "paying"), ("pick up", "picks up", "picked up", "picked up", "picking up"),
    ("print", "prints", "printed", "printed", "printing"), ("read", "reads", "read", "read", "reading"),
    ("sign", "signs", "signed", "signed", "signing"), ("take", "takes", "took", "taken", "taking"),
    ("write", "writes", "wrote", "written", "writing"), ("cancel", "cancels", "canceled", "canceled", "canceling"),
    ("book", "books", "booked", "booked", "booking"), ("finish", "finishes", "finished", "finished", "finishing"),
    ("review", "reviews", "reviewed", "reviewed", "reviewing"), ("share", "shares", "shared", "shared", "sharing"),
    ("order", "orders", "ordered", "ordered", "ordering"), ("clean", "cleans", "cleaned", "cleaned", "cleaning"),
    ("cook", "cooks", "cooked", "cooked", "cooking"), ("carry", "carries", "carried", "carried", "carrying"),
    ("deliver", "delivers", "delivered", "delivered", "delivering"), ("update", "updates", "updated", "updated", "updating"),
    ("forget", "forgets", "forgot", "forgotten", "forgetting"), ("lose", "loses", "lost", "lost", "losing"),
    ("change", "changes", "changed", "changed", "changing"), ("return", "returns", "returned", "returned", "returning"),
    ("prepare", "prepares", "prepared", "prepared", "preparing"), ("watch", "watches", "watched", "watched", "watching"),
    ("visit", "visits", "visited", "visited", "visiting"), ("meet", "meets", "met", "met", "meeting"),
    ("drive", "drives", "drove", "driven", "driving"), ("show", "shows", "showed", "shown", "showing"),
]
INTRANSITIVE = [
    ("arrive", "arrives", "arrived", "arriving"), ("start", "starts", "started", "starting"),
    ("wait", "waits", "waited", "waiting"), ("work", "works", "worked", "working"),
    ("travel", "travels", "traveled", "traveling"), ("sleep", "sleeps", "slept", "sleeping"),
    ("come", "comes", "came", "coming"), ("go", "goes", "went", "going"),
    ("stay", "stays", "stayed", "staying"), ("run", "runs", "ran", "running"),
    ("walk", "walks", "walked", "walking"), ("swim", "swims", "swam", "swimming"),
    ("study", "studies", "studied", "studying"), ("rain", "rains", "rained", "raining"),
]
PARTS_OF_DAY = ["morning", "afternoon", "evening", "night", "noon", "midnight", "lunchtime"]
WHEN = ["today", "tomorrow", "tonight", "yesterday", "next week", "last week", "this weekend",
        "next month", "last year", "right now", "later", "soon", "in an hour", "this morning",
        "every day", "twice a week", "once a month", "as soon as possible", "after lunch",
        "before dinner", "at the end of the day"]
WEATHER = ["sunny", "cloudy", "rainy", "windy", "foggy", "snowing", "freezing", "warm", "humid"]
UNITS = ["dollars", "euros", "pounds", "minutes", "hours", "days", "weeks", "months", "years",
         "miles", "kilometers", "meters", "people", "pages", "percent", "degrees", "items"]


def number(rng, top=9999):
    """A number in words, as people say it (sometimes "and", sometimes not)."""
    ranges = [(lo, min(hi, top)) for lo, hi in ((0, 20), (21, 99), (100, 999), (1000, 9999))
              if lo <= top]
    lo, hi = rng.choice(ranges)
    n = rng.randint(lo, hi)
    return say_number(n, rng.random() < 0.5)


def say_number(n, use_and):
    if n < 10:
        return ONES[n]
    if n < 20:
        return TEENS[n - 10]
    if n < 100:
        return TENS[n // 10 - 2] + ("" if n % 10 == 0 else " " + ONES[n % 10])
    if n < 1000:
        rest = n % 100
        head = ONES[n // 100] + " hundred"
        return head if rest == 0 else head + (" and " if use_and else " ") + say_number(rest, use_and)
    rest = n % 1000
    head = say_number(n // 1000, use_and) + " thousand"
    if rest == 0:
        return head
    return head + (" and " if use_and and rest < 100 else " ") + say_number(rest, use_and)


def year(rng):
    y = rng.randint(1950, 2035)
    if 2000 <= y < 2010:
        tail = "" if y == 2000 else (" and " if rng.random() < 0.5 else " ") + ONES[y - 2000]
        return "two thousand" + tail
    hi, lo = divmod(y, 100)
    return say_number(hi, False) + " " + ("hundred" if lo == 0 else
                                           "oh " + ONES[lo] if lo < 10 else say_number(lo, False))


def clock(rng):
    h = ONES[1:] + TEENS[:3]
    hour = rng.choice(h)
    kind = rng.random()
    if kind < 0.25:
        return hour + " o'clock"
    if kind < 0.5:
        return hour + " " + rng.choice(["fifteen", "thirty", "forty five", "twenty", "ten"])
    if kind < 0.7:
        return rng.choice(["half past", "quarter past", "quarter to"]) + " " + hour
    return hour + " " + rng.choice(["in the morning", "in the afternoon", "in the evening", "am", "pm"])


def date(rng):
    m, d = rng.choice(MONTHS), rng.choice(ORDINALS + ["twenty first", "twenty second",
                                                      "twenty third", "thirtieth"])
    return rng.choice([f"{m} {d}", f"the {d} of {m}", f"{rng.choice(DAYS)} {m} {d}"])


def name(rng):
    return rng.choice(FIRST_NAMES) + ("" if rng.random() < 0.6 else " " + rng.choice(SURNAMES))


def sentence(rng):
    c = rng.choice
    v = c(VERBS)
    iv = c(INTRANSITIVE)
    thing = c(THINGS)
    adj = c(ADJECTIVES)
    templates = [
        lambda: f"please {v[0]} the {thing} {c(WHEN)}",
        lambda: f"can you {v[0]} the {adj} {thing} for {name(rng)}",
        lambda: f"i {v[2]} the {thing} on {c(DAYS)}",
        lambda: f"the {thing} has been {v[3]} to {c(DAYS)} {c(PARTS_OF_DAY)}",
        lambda: f"{name(rng)} {v[1]} the {thing} every {c(DAYS)}",
        lambda: f"we are {v[4]} the {thing} at {clock(rng)}",
        lambda: f"let's meet at the {c(PLACE_NOUNS)} at {clock(rng)}",
        lambda: f"my {c(PEOPLE)} is {iv[3]} to {c(PLACES)} on {date(rng)}",
        lambda: f"{name(rng)} {iv[2]} in {c(PLACES)} last {c(DAYS + MONTHS)}",
        lambda: f"it costs {number(rng)} {c(UNITS[:3])}",
        lambda: f"the {thing} is {number(rng, 999)} {c(UNITS)} {c(['long', 'away', 'late', 'old', 'more'])}",
        lambda: f"there are {number(rng)} {c(UNITS[3:])} left",
        lambda: f"add {number(rng, 99)} {c(THINGS)} to the shopping list",
        lambda: f"remind me to {v[0]} the {thing} {c(WHEN)}",
        lambda: f"set an alarm for {clock(rng)}",
        lambda: f"what time does the {c(PLACE_NOUNS)} open on {c(DAYS)}",
        lambda: f"where did you {v[0]} my {thing}",
        lambda: f"how much is the {adj} {thing}",
        lambda: f"why is the {thing} so {adj}",
        lambda: f"who is going to {v[0]} the {thing}",
        lambda: f"when will the {thing} be {v[3]}",
        lambda: f"is the {c(PLACE_NOUNS)} {c(['open', 'closed', 'busy', 'far'])} {c(WHEN)}",
        lambda: f"do you want to {iv[0]} with me {c(WHEN)}",
        lambda: f"the weather in {c(PLACES)} is {c(WEATHER)} {c(WHEN)}",
        lambda: f"it was {c(WEATHER)} all {c(PARTS_OF_DAY[:3])} in {c(PLACES)}",
        lambda: f"the temperature is {number(rng, 99)} degrees",
        lambda: f"my birthday is on {date(rng)}",
        lambda: f"she was born in {year(rng)}",
        lambda: f"the {thing} is due on {date(rng)} {year(rng)}",
        lambda: f"call {name(rng)} at {' '.join(c(ONES) for _ in range(rng.randint(3, 7)))}",
        lambda: f"the meeting with {name(rng)} is on {c(DAYS)} at {clock(rng)}",
        lambda: f"thank you for the {adj} {thing}",
        lambda: f"i think the {thing} is in the {c(PLACE_NOUNS)}",
        lambda: f"don't forget to {v[0]} the {thing} before {c(DAYS)}",
        lambda: f"{name(rng)} and {name(rng)} {iv[2]} to the {c(PLACE_NOUNS)}",
        lambda: f"our {c(PEOPLE)} {v[2]} a {adj} {thing} for the {c(PEOPLE)}",
        lambda: f"we need {number(rng, 99)} more {c(THINGS)} by {c(DAYS)}",
        lambda: f"the train to {c(PLACES)} leaves at {clock(rng)}",
        lambda: f"i will be in {c(PLACES)} from {date(rng)} to {date(rng)}",
        lambda: f"page {number(rng, 999)} of the {thing}",
        lambda: f"turn left at the {c(PLACE_NOUNS)} and drive {number(rng, 20)} miles",
        lambda: f"i'm sorry but i can't {v[0]} the {thing} {c(WHEN)}",
        lambda: f"could you please {v[0]} it to the {c(PEOPLE)}",
        lambda: f"have you {v[3]} the {thing} yet",
        lambda: f"he said the {thing} was {adj} and {c(ADJECTIVES)}",
        lambda: f"{c(['good morning', 'hello', 'hi', 'dear', 'good evening'])} {name(rng)}",
        lambda: f"{c(['best regards', 'thanks', 'see you soon', 'talk to you later', 'cheers'])} {name(rng)}",
        lambda: f"the {ORDINALS[rng.randrange(10)]} {thing} is on the {c(['left', 'right', 'table', 'shelf'])}",
        lambda: f"it happened in {c(MONTHS)} {year(rng)}",
        lambda: f"score is {number(rng, 99)} to {number(rng, 99)}",
        lambda: f"{c(PEOPLE)} {iv[1]} {c(['every', 'each', 'on'])} {c(DAYS)} {c(PARTS_OF_DAY[:4])}",
    ]
    text = templates[rng.randrange(len(templates))]()
    return " ".join(text.split())


def sentences(rng, n, avoid=frozenset()):
    out, seen = [], set(avoid)
    while len(out) < n:
        s = sentence(rng)
        if s not in seen:
            seen.add(s)
            out.append(s)
    return out
